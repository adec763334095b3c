#include "ffi_faults/failing_allocator.hpp"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>

// Never called: its address ends each answer of addr2line (see Addr2lineNamer).
extern "C" __attribute__((noinline, used)) void qorv_failing_allocator_end_of_answer() {
  asm volatile("");
}

namespace qorv::test {
namespace {

struct Countdown {
  bool armed = false;
  bool refused = false;
  std::size_t left = 0;
  int strand_step = 0;  // 1: a strand_impl was just made; 2: and then its control block
};

// Plain thread-local data, set up without allocating.
constinit thread_local Countdown t_countdown;

// Boost 1.81 makes a strand with `implementation_type new_impl(new strand_impl)` and sets the
// impl's service pointer only after two more allocations: the shared_ptr's control block and, the
// first time a bucket of the service is used, that bucket's mutex. When either is refused, the
// strand_impl that goes reads a service pointer never set, and the process crashes inside Asio.
// No caller can survive those refusals, so the countdown passes over them: the allocation right
// after one of a strand_impl's size, and the one after that when it has a mutex's size.
constexpr std::size_t kStrandImplSize =
    sizeof(boost::asio::detail::strand_executor_service::strand_impl);
constexpr std::size_t kStrandMutexSize = sizeof(boost::asio::detail::mutex);

// Boost 1.81 has more places where a refused allocation cannot be survived by anyone, because Asio
// itself loses track of the work there:
// - a strand queues a handler, then hands its runner to the inner executor; when that hand-over
//   is refused the strand stays locked with its queue, and nothing on it ever runs again;
// - co_spawn's entry point takes its work guards and switches to its executor before the body's
//   try, and hands the result to the completion handler after it: a refusal in either destroys
//   the spawned coroutine without ever calling its completion handler;
// - the work guard of an I/O operation's handler is made in a noexcept constructor: a refusal
//   there is std::terminate;
// - a finished operation (a timer's wait, a socket's read) takes its handler out of the operation
//   and hands it to the handler's executor; what that hand-over allocates (the property queries of
//   a type-erased executor return their answers on the heap, a strand queues a record) is asked
//   for with the handler held only by Asio's completion function, which destroys it, and the
//   coroutine behind it, when the allocation is refused.
// The countdown passes over these too: when the allocation it would refuse was asked for by one
// of them, with no function of the library's own between, the next one is refused instead. The
// functions on the stack are named once per code address: from the executable's symbol table in a
// build that inlines nothing, by addr2line (which sees inlined functions too) in an optimized one;
// without either, nothing is passed over. Names are read mangled: Asio's demangled names run to
// tens of kilobytes.
constexpr std::string_view kAsioHoles[] = {
    "23strand_executor_service7invokerI",
    "20co_spawn_entry_point",
    "17handler_work_baseI",
    "11do_completeEPv",
};

enum class Frame : std::uint8_t { Unknown, Neutral, Ours, Hole };

Frame classify_name(std::string_view mangled) {
  // Functions of the library, and lambdas inside them; not this allocator's own.
  const bool ours = (mangled.starts_with("_ZN4qorv") || mangled.starts_with("_ZZN4qorv")) &&
                    !mangled.starts_with("_ZN4qorv4test") && !mangled.starts_with("_ZZN4qorv4test");
  if (ours) return Frame::Ours;
  for (std::string_view hole : kAsioHoles) {
    if (mangled.find(hole) != std::string_view::npos) return Frame::Hole;
  }
  return Frame::Neutral;
}

// The executable's own code, where the library and Asio are.
struct Image {
  std::uintptr_t base = 0;
  std::uintptr_t begin = UINTPTR_MAX;
  std::uintptr_t end = 0;
};

Image find_image() {
  Image image;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        auto& im = *static_cast<Image*>(out);
        im.base = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
          im.begin = std::min<std::uintptr_t>(im.begin, info->dlpi_addr + ph.p_vaddr);
          im.end = std::max<std::uintptr_t>(im.end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        return 1;  // the first object is the executable
      },
      &image);
  return image;
}

// Names each address by the function whose code holds it, from the executable's own symbol table:
// exact for a build that inlines nothing, and much faster to start than addr2line.
class SymbolTableNamer {
 public:
  Frame classify(std::uintptr_t pc) {
    if (!started_) start();
    if (count_ == 0 || pc < image_.begin || pc >= image_.end) return Frame::Neutral;
    const std::uintptr_t at = pc - image_.base;
    const Function* it =
        std::upper_bound(functions_, functions_ + count_, at,
                         [](std::uintptr_t a, const Function& f) { return a < f.address; });
    if (it == functions_) return Frame::Neutral;
    --it;
    if (at >= it->address + it->size) return Frame::Neutral;
    return classify_name(names_ + it->name);
  }

 private:
  struct Function {
    std::uintptr_t address;
    std::uintptr_t size;
    std::size_t name;
  };

  void start() {
    started_ = true;
    image_ = find_image();
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const off_t size = lseek(fd, 0, SEEK_END);
    void* map = size > 0
                    ? mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0)
                    : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED) return;
    const auto* file = static_cast<const char*>(map);
    const auto& header = *reinterpret_cast<const Elf64_Ehdr*>(file);
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file + header.e_shoff);
    for (int i = 0; i < header.e_shnum; ++i) {
      if (sections[i].sh_type != SHT_SYMTAB) continue;
      const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file + sections[i].sh_offset);
      const std::size_t n = sections[i].sh_size / sizeof(Elf64_Sym);
      names_ = file + sections[sections[i].sh_link].sh_offset;
      functions_ = static_cast<Function*>(std::malloc(n * sizeof(Function)));
      if (functions_ == nullptr) return;
      for (std::size_t k = 0; k < n; ++k) {
        if (ELF64_ST_TYPE(symbols[k].st_info) != STT_FUNC || symbols[k].st_size == 0) continue;
        functions_[count_++] = {symbols[k].st_value, symbols[k].st_size, symbols[k].st_name};
      }
      std::sort(functions_, functions_ + count_,
                [](const Function& a, const Function& b) { return a.address < b.address; });
      return;
    }
  }

  bool started_ = false;
  Image image_;
  const char* names_ = nullptr;  // the mapped string table, kept for the process's life
  Function* functions_ = nullptr;
  std::size_t count_ = 0;
};

// One addr2line, fed addresses through a pipe; each address is followed by the address of
// `qorv_failing_allocator_end_of_answer`, whose name marks the end of the first one's answer. It
// names the functions inlined at an address too.
class Addr2lineNamer {
 public:
  Frame classify(std::uintptr_t pc) {
    if (!started_) start();
    if (in_ == nullptr || pc < image_.begin || pc >= image_.end) return Frame::Neutral;
    const auto end = reinterpret_cast<std::uintptr_t>(&qorv_failing_allocator_end_of_answer);
    std::fprintf(in_, "%#jx\n%#jx\n", static_cast<std::uintmax_t>(pc - image_.base),
                 static_cast<std::uintmax_t>(end - image_.base));
    std::fflush(in_);
    Frame kind = Frame::Neutral;
    // Per function (innermost first): its name, then its file and line.
    bool at_end = false;
    for (bool name_line = true;; name_line = !name_line) {
      if (getline(&line_, &capacity_, out_) < 0) {
        stop();
        return Frame::Neutral;
      }
      std::string_view text(line_);
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      if (!name_line) {
        if (at_end) break;
        continue;
      }
      if (text == "qorv_failing_allocator_end_of_answer") {
        at_end = true;
      } else if (kind == Frame::Neutral && text != "??") {
        kind = classify_name(text);
      }
    }
    return kind;
  }

 private:
  void start() {
    started_ = true;
    image_ = find_image();
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0) return;
    if (pipe(from_child) != 0) return;
    char exe[4096];
    const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) return;
    exe[len] = '\0';
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    char arg0[] = "addr2line";
    char arg1[] = "-f";
    char arg2[] = "-i";
    char arg3[] = "-e";
    char* argv[] = {arg0, arg1, arg2, arg3, exe, nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "addr2line", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) {
      close(to_child[1]);
      close(from_child[0]);
      return;
    }
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    if (in_ == nullptr || out_ == nullptr) stop();
  }
  void stop() {
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
    in_ = out_ = nullptr;
  }

  bool started_ = false;
  Image image_;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  char* line_ = nullptr;  // getline's buffer, grown with malloc
  std::size_t capacity_ = 0;
};

// An optimized build inlines much of Asio into its callers, where only addr2line still sees it.
#if defined(__OPTIMIZE__)
using FrameNamer = Addr2lineNamer;
#else
using FrameNamer = SymbolTableNamer;
#endif

// Code addresses already named, in a table that needs no allocation.
struct FrameCache {
  static constexpr std::size_t kSlots = std::size_t{1} << 16;
  std::mutex mutex;
  FrameNamer namer;
  std::uintptr_t pcs[kSlots] = {};
  Frame kinds[kSlots] = {};

  Frame kind_of(std::uintptr_t pc) {
    std::lock_guard lock(mutex);
    std::size_t slot = (pc >> 2) & (kSlots - 1);
    for (std::size_t probe = 0; probe < kSlots; ++probe, slot = (slot + 1) & (kSlots - 1)) {
      if (pcs[slot] == pc) return kinds[slot];
      if (pcs[slot] == 0) break;
    }
    const Frame kind = namer.classify(pc);
    if (pcs[slot] == 0) {
      pcs[slot] = pc;
      kinds[slot] = kind;
    }
    return kind;
  }
};

FrameCache& frame_cache() {
  static FrameCache cache;
  return cache;
}

bool asked_for_by_asio_hole() {
  void* frames[256];
  const int depth = backtrace(frames, 256);
  for (int i = 1; i < depth; ++i) {
    // The call's own address, not the one it returns to.
    const Frame kind = frame_cache().kind_of(reinterpret_cast<std::uintptr_t>(frames[i]) - 1);
    if (kind == Frame::Ours) return false;
    if (kind == Frame::Hole) return true;
  }
  return false;
}

void take_one(std::size_t size) {
  Countdown& c = t_countdown;
  if (!c.armed) return;
  const int step = c.strand_step;
  c.strand_step = size == kStrandImplSize ? 1 : step == 1 ? 2 : 0;
  if (step == 1 || (step == 2 && size == kStrandMutexSize)) return;
  if (c.left == 0) {
    // Named with the countdown off: the symbolizer may allocate.
    c.armed = false;
    const bool hole = asked_for_by_asio_hole();
    c.armed = true;
    if (hole) return;
    c.armed = false;
    c.refused = true;
    throw std::bad_alloc();
  }
  --c.left;
}

void* allocate(std::size_t size) {
  take_one(size);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate(std::size_t size, std::align_val_t align) {
  take_one(size);
  const auto alignment = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  void* p = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

FailingAllocations::FailingAllocations(std::size_t allowed) noexcept {
  t_countdown = Countdown{true, false, allowed, 0};
}

FailingAllocations::~FailingAllocations() { t_countdown.armed = false; }

bool FailingAllocations::refused() const noexcept { return t_countdown.refused; }

std::size_t FailingAllocations::left() const noexcept {
  return t_countdown.armed ? t_countdown.left : 0;
}

}  // namespace qorv::test

using qorv::test::allocate;

// The replaceable forms. Every one allocates through malloc (aligned_alloc) and frees through free,
// so the sanitizers still see each block and its release; the nothrow forms report a refusal as
// null.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate(size, align); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, align);
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
