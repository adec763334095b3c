# The project's commands. Each one installs missing dependencies first.
JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: deps test tsan abuse bench fuzz demo install format clean

deps:
	@bash scripts/install-deps.sh

# Every test runs once: a failure, and above all a sanitizer report, fails the run and is never
# retried away. Each sanitizer stops the program at its first report with a non-zero status.
# Tests stretch their time limits for the build and for the machine's load themselves;
# QORV_TEST_TIME_SCALE=<n> stretches them n times more on a machine slower still.
# QORV_TEST_OPERATIONS=<n> runs the long-session tests of the server's ended-operation history and
# of the client's used operation ids with n operations a session instead of 6,000 (100,000 takes
# about 5 minutes a session in this build); QORV_TEST_SESSIONS=<n> churns n sessions a connection
# instead of 6,000 in the tests of the connection's session records.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1

# Debug build with AddressSanitizer + UndefinedBehaviorSanitizer, warnings as errors, every test.
test: deps
	cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DQORV_SANITIZE=ON \
	  -DQORV_WERROR=ON -DQORV_BUILD_TESTS=ON
	cmake --build build/test -j $(JOBS)
	cd build/test && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS)

# The concurrent tests (runtime, QUIC, end to end, C interface) under ThreadSanitizer, warnings as
# errors.
tsan: deps
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORV_TSAN=ON \
	  -DQORV_WERROR=ON -DQORV_BUILD_TESTS=ON
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) -R '^(runtime|quic|ffi|e2e)\.'

# The API-abuse program of `make test` for longer: ABUSE_ROUNDS rounds (ABUSE_SEED to repeat one),
# in the AddressSanitizer build with LeakSanitizer.
ABUSE_ROUNDS ?= 40
ABUSE_SEED ?= $(shell date +%s)
abuse: deps
	cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DQORV_SANITIZE=ON \
	  -DQORV_WERROR=ON -DQORV_BUILD_TESTS=ON
	cmake --build build/test -j $(JOBS) --target c_api_abuse qorv_make_test_pki
	build/test/qorv_make_test_pki build/test/test_pki
	$(ASAN_ENV) build/test/c_api_abuse build/test/test_pki $(ABUSE_SEED) $(ABUSE_ROUNDS)

bench: deps
	cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DQORV_BUILD_TESTS=OFF \
	  -DQORV_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS) --target run_bench

# Every fuzz target (or those FUZZ_TARGETS names, comma- or space-separated) for FUZZ_SECONDS
# each, FUZZ_JOBS at once, from its corpus in build/fuzz/corpus/ and its seeds in fuzz/seeds/.
# Whatever a target finds goes to build/fuzz/artifacts/<target>/, its output to build/fuzz/logs/;
# every target runs, a summary follows, and the run fails at the end if any target found
# something. The role targets check bounds on the roles' state and the consistency of their
# indexes after every step, and an input may refuse one allocation of a step (see `Refusal` in
# fuzz/role_support.hpp); FUZZ_SKIP (comma-separated bound keys, such as ended,in-flight) leaves
# named bounds unchecked, to look past a fault not yet mended.
FUZZ_SECONDS ?= 30
FUZZ_TARGETS ?=
FUZZ_JOBS ?= 1
FUZZ_SKIP ?=
comma := ,
FUZZ_BUILD_TARGETS = $(if $(strip $(FUZZ_TARGETS)),--target $(subst $(comma), ,$(FUZZ_TARGETS)))
fuzz:
	@QORV_WITH_CLANG=1 bash scripts/install-deps.sh
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQORV_BUILD_TESTS=OFF -DQORV_BUILD_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS) $(FUZZ_BUILD_TARGETS)
	QORV_FUZZ_SKIP=$(FUZZ_SKIP) bash fuzz/run.sh build/fuzz $(FUZZ_SECONDS) "$(FUZZ_TARGETS)" $(FUZZ_JOBS)

# The example host over loopback QUIC, with certificates made fresh for the run.
demo: deps
	cmake -S . -B build/demo $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DQORV_BUILD_TESTS=OFF \
	  -DQORV_BUILD_EXAMPLES=ON
	cmake --build build/demo -j $(JOBS) --target qorv_echo qorv_make_pki
	build/demo/qorv_make_pki build/demo/pki
	build/demo/qorv_echo build/demo/pki

# A plain Release build of the library, without sanitizers or tests, installed under PREFIX
# (DESTDIR is honoured): the header, libqorv.so.1, qorv.pc and the CMake package.
PREFIX ?= /usr/local
install: deps
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DQORV_BUILD_TESTS=OFF \
	  -DQORV_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build build/release -j $(JOBS) --target qorv
	cmake --install build/release --prefix $(PREFIX)

format:
	find src tests bench fuzz examples include -name '*.[ch]pp' -o -name '*.[ch]' | \
	  xargs -r clang-format -i

clean:
	rm -rf build
