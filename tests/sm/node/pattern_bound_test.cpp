// Hostile module-name patterns against a whole node, each run in a child
// process with a ceiling on its memory: the address space (RLIMIT_AS) in a
// plain build, the live heap under sanitizers, whose shadow memory the
// address space would mostly measure. This binary replaces the global
// allocation functions to count live heap and to fail chosen allocations.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "module_name_pattern.h"
#include "node_fixture.h"

namespace {

constinit std::atomic<std::size_t> g_live{0};
constinit std::atomic<std::size_t> g_peak{0};
// Allocations fail once the live heap would pass this, or when one asks for
// more than g_largest.
constinit std::atomic<std::size_t> g_ceiling{std::numeric_limits<std::size_t>::max()};
constinit std::atomic<std::size_t> g_largest{std::numeric_limits<std::size_t>::max()};
constinit std::atomic<std::size_t> g_failed{0};

void* Allocate(std::size_t size, std::size_t alignment) noexcept {
  if (size > g_largest.load(std::memory_order_relaxed) ||
      g_live.load(std::memory_order_relaxed) + size > g_ceiling.load(std::memory_order_relaxed)) {
    g_failed.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size == 0 ? 1 : size);
  } else if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) {
    p = nullptr;
  }
  if (p == nullptr) {
    g_failed.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  std::size_t const live = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  if (void* p = Allocate(size, alignment)) return p;
  throw std::bad_alloc();
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size, kPlain); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, kPlain); }
void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return Allocate(size, kPlain); }
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return Allocate(size, kPlain); }
void* operator new(std::size_t size, std::align_val_t a) { return AllocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) {
  return AllocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, std::align_val_t a, std::nothrow_t const&) noexcept {
  return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, std::nothrow_t const&) noexcept {
  return Allocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { Release(p); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, std::nothrow_t const&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, std::nothrow_t const&) noexcept { Release(p); }

namespace kelvoe::sm::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Room above what the node takes once it serves: a tenth of what the
// costliest family below took to compile before it was refused up front.
constexpr std::size_t kHeadroom = 256u << 20;

std::string Repeat(std::string const& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Runs `body` in a child process; its failures come back as the lines it
// writes. The child's exit code is 0 when it wrote none.
struct Child {
  int status = 0;
  std::string failures;
};
Child RunInChild(std::function<void(std::string&)> const& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::fflush(nullptr);
  pid_t const pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string failures;
    try {
      body(failures);
    } catch (std::exception const& e) {
      failures += std::string("threw: ") + e.what() + "\n";
    } catch (...) {
      failures += "threw\n";
    }
    for (std::size_t done = 0; done < failures.size();) {
      ssize_t const n = write(fds[1], failures.data() + done, failures.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    _exit(failures.empty() ? 0 : 1);
  }
  close(fds[1]);
  Child child;
  char buf[4096];
  for (;;) {
    ssize_t const n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      child.failures.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  EXPECT_EQ(waitpid(pid, &child.status, 0), pid);
  return child;
}

// The process's address space, in bytes.
std::size_t AddressSpace() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

// A node serving two modules, built in the process that uses it.
struct Bed {
  Bed() {
    for (auto const& name : names) {
      auto scope = host.AddModule(name).Enter();
      contexts.push_back(std::make_unique<sm::Context>(name));
      contexts.back()->SetOnActivate([](Transition const&) { return Answer(0); });
    }
    {
      auto scope = node_module.Enter();
      node.Init(Node::Option{kNodeName, kPublisherExecutor, 20ms, kSwitchExecutor}, names);
      node.Start();
    }
    node.BeforeModulesStart();
    node.AfterModulesStart();
  }
  ~Bed() {
    node.Shutdown();
    host.Shutdown();
  }

  // The reply state of ExecuteAction, or the RPC status when it is not 0.
  std::string Execute(std::string const& pattern) {
    pp::SmNodeServiceSyncProxy proxy(kelvo::rpc::RpcHandleRef(host.Runtime().Rpc().Record()));
    pp::SmActionRequest req;
    req.mutable_action()->set_type(pp::SmAction::Type_DEACTIVATE);
    req.mutable_action()->set_module_name_pattern(pattern);
    pp::CommonResponse rsp;
    kelvo::rpc::Context ctx;
    auto const status = proxy.ExecuteAction(ctx.NativeHandle(), req, rsp);
    return status.Code() == 0 ? pp::CommonState_Name(rsp.state()) : "status " + std::to_string(status.Code());
  }

  std::string Fallback(std::string const& pattern) {
    pp::SmNodeServiceSyncProxy proxy(kelvo::rpc::RpcHandleRef(host.Runtime().Rpc().Record()));
    pp::SmFallbackRequest req;
    req.mutable_fallback()->set_module_name_pattern(pattern);
    pp::CommonResponse rsp;
    kelvo::rpc::Context ctx;
    auto const status = proxy.ExecuteFallback(ctx.NativeHandle(), req, rsp);
    return status.Code() == 0 ? pp::CommonState_Name(rsp.state()) : "status " + std::to_string(status.Code());
  }

  std::set<std::string> const names{"arm", "camera"};
  host::Host host{NodeRuntimeOptions()};
  host::Module& node_module = host.AddModule("node");
  std::vector<std::unique_ptr<sm::Context>> contexts;
  Node node;
};

void Expect(std::string& failures, std::string const& what, std::string const& got, std::string const& want) {
  if (got != want) failures += what + ": " + got + ", expected " + want + "\n";
}

// Each family took seconds and gigabytes (or threw std::bad_alloc) while
// std::regex compiled it; under the ceiling the node answers every one, no
// allocation fails, and it goes on serving.
TEST(PatternBoundTest, HostilePatternsAreAnsweredWithinBoundedMemory) {
  struct Case {
    char const* what;
    std::string pattern;
    char const* answer;
  };
  std::vector<Case> const cases = {
      {"negated classes, copied 99,000 times", "(?:[" + Repeat("\\D", 8150) + "]{1000}){99}", "CommonState_INVALID"},
      {"equivalence classes, copied 99,000 times", "(?:[" + Repeat("[=a=]", 3260) + "]{1000}){99}",
       "CommonState_INVALID"},
      {"equivalence classes, copied 1000 times", "[" + Repeat("[=a=]", 3260) + "]{1000}", "CommonState_INVALID"},
      {"copies of a run of empty groups", "(?:(?:){400}){99}", "CommonState_INVALID"},
      {"8192 classes", Repeat("\\d", 8192), "CommonState_INVALID"},
      {"8191 alternatives", Repeat("a|", 8191) + "b", "CommonState_INVALID"},
      {"8192 optional characters", Repeat("a?", 8192), "CommonState_SUCCESS"},
      {"one bracket of 16 KiB", "[" + Repeat("a-z", 5460) + "]", "CommonState_SUCCESS"},
  };
  Child const child = RunInChild([&](std::string& failures) {
    // One malloc arena: a thread's own arena would reserve 64 MiB of address
    // space when it first allocates, wherever that falls.
    mallopt(M_ARENA_MAX, 1);
    Bed bed;
    Expect(failures, "before", bed.Execute("arm"), "CommonState_SUCCESS");
    if (kSanitized) {
      g_ceiling = g_live.load() + kHeadroom;
    } else {
      rlimit const limit{AddressSpace() + kHeadroom, RLIM_INFINITY};
      if (setrlimit(RLIMIT_AS, &limit) != 0) failures += "setrlimit failed\n";
    }
    for (auto const& c : cases) {
      Expect(failures, std::string(c.what) + ", action", bed.Execute(c.pattern), c.answer);
      Expect(failures, std::string(c.what) + ", fallback", bed.Fallback(c.pattern), c.answer);
      if (std::string(c.answer) == "CommonState_INVALID") {
        std::string code = "compiled";
        try {
          (void)CreateModuleNameRegex(c.pattern);
        } catch (std::regex_error const& e) {
          code = e.code() == std::regex_constants::error_complexity ? "refused" : "error " + std::to_string(e.code());
        }
        Expect(failures, std::string(c.what) + ", CreateModuleNameRegex", code, "refused");
      }
    }
    Expect(failures, "after", bed.Execute("camera"), "CommonState_SUCCESS");
    if (g_failed.load() != 0) failures += std::to_string(g_failed.load()) + " allocations failed\n";
  });
  EXPECT_EQ(child.status, 0) << child.failures;
}

// Running out of memory while a pattern is checked or matched is answered
// like a malformed pattern, not as a failed call. Every allocation above
// 1 MiB fails, which std::regex's state vector for this pattern needs.
TEST(PatternBoundTest, RunningOutOfMemoryOnAPatternIsAnsweredInvalid) {
  std::string const pattern = "(?:a{100}){300}";
  Child const child = RunInChild([&](std::string& failures) {
    Bed bed;
    g_largest = 1u << 20;
    Expect(failures, "action", bed.Execute(pattern), "CommonState_INVALID");
    Expect(failures, "fallback", bed.Fallback(pattern), "CommonState_INVALID");
    if (g_failed.load() == 0) failures += "no allocation failed\n";
    Expect(failures, "then", bed.Execute("arm"), "CommonState_SUCCESS");
    g_largest = std::numeric_limits<std::size_t>::max();
    Expect(failures, "with memory", bed.Execute(pattern), "CommonState_SUCCESS");
  });
  EXPECT_EQ(child.status, 0) << child.failures;
}

// The budget holds because the estimate bounds what std::regex's compiler
// really allocates at its peak, and it refuses little more than that: for
// each shape of operand, copied by counted repeats.
TEST(PatternBoundTest, TheEstimateBoundsWhatStdRegexAllocates) {
  std::vector<std::string> const patterns = {
      "[" + Repeat("\\D", 3900) + "]{1000}",
      "[" + Repeat("[=a=]", 1000) + "]{300}",
      "(?:[" + Repeat("a-c", 500) + "x-z]{10}|\\w){50}",
      "(?:[" + Repeat("abcdefgh", 32) + "]|\\d\\S){0,2000}",
      "(?:(a)|b*|(?=c)d|[[:alpha:]]?){1000,}",
      "(?:a{1000}){90}",
      "(?:\\d{100}[^x]){150}",
      Repeat("(?:a|[bc]|)", 600),
      Repeat("\\d", 700),
  };
  for (auto const& pattern : patterns) {
    SCOPED_TRACE(pattern.substr(0, 40));
    auto const scan = ScanModuleNamePattern(pattern);
    ASSERT_FALSE(scan.error);
    std::size_t const before = g_live.load();
    g_peak = before;
    { std::regex const compiled(pattern, std::regex_constants::ECMAScript); }
    auto const peak = static_cast<double>(g_peak.load() - before);
    EXPECT_LE(peak, scan.regex_bytes * 1.02 + 4096);
    EXPECT_GE(peak, scan.regex_bytes * 0.6);
  }
}

}  // namespace
}  // namespace kelvoe::sm::test
