#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds the example host against that
# copy twice, once through qorv.pc and once through the CMake package, then runs both builds.
# Usage: check_install.sh <build dir> <source dir> <test pki dir> [extra compiler flags...]
set -euo pipefail
build=$1 source=$2 pki=$3
shift 3
extra=("$@")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" > /dev/null
pc=$(find "$prefix" -name qorv.pc -print -quit)
libdir=$(dirname "$(find "$prefix" -name 'libqorv.so.1' -print -quit)")
[[ -n $pc && -n $libdir ]] || { echo "install: qorv.pc or libqorv.so.1 missing"; exit 1; }

# pkg-config
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs qorv)
# shellcheck disable=SC2086
cc -std=c11 "${extra[@]}" "$source/examples/qorv_echo.c" $flags -lpthread -o "$prefix/echo_pc"
LD_LIBRARY_PATH=$libdir "$prefix/echo_pc" "$pki" > "$prefix/pc.log" || {
  cat "$prefix/pc.log"; exit 1; }

# CMake package
mkdir -p "$prefix/consumer"
cat > "$prefix/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(qorv REQUIRED)
find_package(Threads REQUIRED)
add_executable(echo_cmake "$source/examples/qorv_echo.c")
target_compile_options(echo_cmake PRIVATE ${extra[*]})
target_link_options(echo_cmake PRIVATE ${extra[*]})
target_link_libraries(echo_cmake PRIVATE qorv::qorv Threads::Threads)
CMAKE
cmake -S "$prefix/consumer" -B "$prefix/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$prefix/consumer/build" > /dev/null
LD_LIBRARY_PATH=$libdir "$prefix/consumer/build/echo_cmake" "$pki" > "$prefix/cmake.log" || {
  cat "$prefix/cmake.log"; exit 1; }
echo "installed copy: the example builds and runs through qorv.pc and the CMake package"
