#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audit_test_support.h"
#include "stderr_capture.h"
#include "kelvoe/audit/component/audit_component.h"
#include "kelvoe/cfg/module_cfg.h"

namespace kelvoe::audit::component {

// Steers the clock by which the component paces its attempts to reopen.
struct AuditComponentTestPeer {
  static void SetClock(AuditComponent& component, std::chrono::steady_clock::time_point (*now)() noexcept) {
    component.now_ = now;
  }
};

}  // namespace kelvoe::audit::component

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvoe::audit::component::AuditComponent;
using kelvoe::audit::component::AuditComponentTestPeer;
using kelvoe::audit::testing::ReadAll;
using kelvoe::audit::testing::SplitLines;
using kelvoe::audit::testing::StderrCapture;
using kelvoe::audit::testing::TempDir;
using kelvoe::audit::testing::TestModule;

// The steered time; each test sets it before the component first reads it.
std::chrono::steady_clock::time_point g_now;
std::chrono::steady_clock::time_point SteeredNow() noexcept { return g_now; }

struct Report {
  std::string level;
  std::string text;
  bool operator==(Report const&) const = default;
};

std::ostream& operator<<(std::ostream& out, Report const& r) { return out << r.level << ": " << r.text; }

// The component's reports about its file among the standard-error lines, in
// the fallback logger's form "[time][Level][tid][file:line @func]text".
std::vector<Report> FileReports(std::string const& err) {
  std::vector<Report> reports;
  for (std::string const& line : SplitLines(err)) {
    std::size_t const text = line.find("]AuditComponent: ");
    if (text == std::string::npos) continue;
    std::size_t const level = line.find("][");
    std::size_t const level_end = line.find(']', level + 2);
    EXPECT_EQ(line.front(), '[') << line;
    reports.push_back({line.substr(level + 2, level_end - level - 2), line.substr(text + 1)});
  }
  return reports;
}

std::unique_ptr<AuditComponent> MakeComponent(std::string const& path) {
  auto component = std::make_unique<AuditComponent>();
  kelvoe::ctx::ModuleCfg cfg(YAML::Load("component: {audit: {path: " + path + "}}"));
  component->OnConfigure(cfg);
  return component;
}

// Runs `body` in a child process whose standard error goes into a pipe. The
// child's exit code is what `body` returns; anything it throws exits with 99.
struct ChildResult {
  int status = 0;
  std::string err;
};
ChildResult RunInChild(std::function<int()> const& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::fflush(nullptr);
  pid_t const child = fork();
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    close(fds[1]);
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
    }
    _exit(rc);
  }
  close(fds[1]);
  ChildResult result;
  char buf[4096];
  for (;;) {
    ssize_t const n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.err.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  EXPECT_EQ(waitpid(child, &result.status, 0), child);
  return result;
}

// A file-size limit makes every write past the file's current end fail with
// EFBIG (SIGXFSZ ignored), and lifting it lets writes through again: two
// streaks, each reported once when it starts and once when it ends.
TEST(AuditFailureTest, FailedWritesAreReportedOncePerStreakAndTheRecoveryToo) {
  TempDir dir;
  std::string const active = (dir.Path() / "audit.log").string();
  ChildResult const child = RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    if (getrlimit(RLIMIT_FSIZE, &original) != 0) return 2;
    auto limit_to_current_size = [&] {
      rlimit limited = original;
      limited.rlim_cur = static_cast<rlim_t>(fs::file_size(active));
      return setrlimit(RLIMIT_FSIZE, &limited) == 0;
    };
    auto const component = MakeComponent(dir.Str());
    component->OnInitialize();
    component->Write("before");
    if (!limit_to_current_size()) return 3;
    for (const char* entry : {"lost-1", "lost-2", "lost-3"}) component->Write(entry);
    if (setrlimit(RLIMIT_FSIZE, &original) != 0) return 4;
    component->Write("after-1");
    if (!limit_to_current_size()) return 5;
    component->Write("lost-4");
    if (setrlimit(RLIMIT_FSIZE, &original) != 0) return 6;
    component->Write("after-2");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status << "\n" << child.err;

  // Small entries sit in the stream's buffer until the flush, which is where
  // the error surfaces; a write of its own would be as good.
  std::string const failed = std::string("log file ") + active + ": " + std::strerror(EFBIG);
  auto const reports = FileReports(child.err);
  ASSERT_EQ(reports.size(), 4u) << child.err;
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(reports[i].level, "Error");
    EXPECT_TRUE(reports[i].text == "AuditComponent: failed to flush " + failed ||
                reports[i].text == "AuditComponent: failed to write " + failed)
        << reports[i];
  }
  std::string const again = "AuditComponent: log file " + active + " written again after ";
  EXPECT_EQ(reports[1], (Report{"Warn", again + "3 failed entries"}));
  EXPECT_EQ(reports[3], (Report{"Warn", again + "1 failed entry"}));
  // Nothing of the refused entries reached the file, not even later.
  EXPECT_EQ(ReadAll(active), "before\nafter-1\nafter-2\n");
}

// Makes opening <dir>/audit.log fail and then work again, in one of two ways.
// kNotWritable takes the write permission from the directory; where that
// stops nothing (as root), a directory takes the file's place instead.
// kRemoved removes the directory and makes it again.
class OpenBlocker {
 public:
  enum class Way { kNotWritable, kRemoved };

  OpenBlocker(fs::path dir, Way way) : dir_(std::move(dir)), way_(way) {}
  ~OpenBlocker() { Unblock(); }

  // Returns how it blocked, for the test's trace.
  std::string Block() {
    if (way_ == Way::kRemoved) {
      fs::remove_all(dir_);
      undo_ = [this] { fs::create_directories(dir_); };
      return "directory removed";
    }
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    undo_ = [this] { fs::permissions(dir_, fs::perms::owner_all); };
    if (!CanCreateFileIn(dir_)) return "directory without write permission";
    Unblock();
    fs::create_directory(dir_ / "audit.log");
    undo_ = [this] { fs::remove(dir_ / "audit.log"); };
    return "a directory in the file's place";
  }

  void Unblock() {
    if (undo_) std::exchange(undo_, nullptr)();
  }

 private:
  static bool CanCreateFileIn(fs::path const& dir) {
    fs::path const probe = dir / "probe";
    std::FILE* f = std::fopen(probe.c_str(), "w");
    if (f == nullptr) return false;
    std::fclose(f);
    fs::remove(probe);
    return true;
  }

  fs::path dir_;
  Way way_;
  std::function<void()> undo_;
};

// A failed open, at start or in a rotation, leaves no file; later entries are
// dropped and each Write retries the open once the last attempt is a second
// old, not before; a retry that fails again is not reported again.
TEST(AuditFailureTest, FailedOpenIsRetriedAtMostOnceASecondUntilItWorks) {
  struct Case {
    const char* name;
    OpenBlocker::Way way;
    bool at_start;  // else the open of a rotation fails
  };
  Case const cases[] = {
      {"open at start", OpenBlocker::Way::kNotWritable, true},
      {"open of a rotation", OpenBlocker::Way::kRemoved, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top;
    fs::path const dir = top.Path() / "logs";
    std::string const active = (dir / "audit.log").string();
    fs::create_directories(dir);
    OpenBlocker blocker(dir, c.way);
    StderrCapture err;
    g_now = std::chrono::steady_clock::time_point(1h);
    auto component = MakeComponent(dir.string());
    AuditComponentTestPeer::SetClock(*component, &SteeredNow);

    if (!c.at_start) {
      component->OnInitialize();
      component->Write("before");
    }
    std::string const how = blocker.Block();
    SCOPED_TRACE(how);
    if (c.at_start) {
      component->OnInitialize();
    } else {
      component->RotateFile();
    }
    component->Write("dropped at once");
    g_now += 1s;
    component->Write("retried, still failing");
    g_now += 500ms;
    blocker.Unblock();
    g_now += 499ms;
    component->Write("dropped, retry not yet due");
    EXPECT_FALSE(fs::exists(active)) << "opened again within a second of the last attempt";
    g_now += 1ms;
    component->Write("retried, written");
    component.reset();

    std::string const out = err.Take();
    EXPECT_EQ(ReadAll(active), "retried, written\n");
    auto const reports = FileReports(out);
    ASSERT_EQ(reports.size(), 2u) << out;
    EXPECT_EQ(reports[0].level, "Error");
    EXPECT_EQ(reports[0].text.rfind("AuditComponent: failed to open log file " + active + ": ", 0), 0u) << reports[0];
    EXPECT_EQ(reports[1],
              (Report{"Warn", "AuditComponent: log file " + active + " written again after 3 failed entries"}));
  }
}

// The reports concern the audit trail itself: they reach standard error even
// on a thread whose framework logger would take them.
TEST(AuditFailureTest, FileFailuresGoToStandardErrorEvenWithALiveContext) {
  TempDir dir;
  TestModule module;
  module.Enter();
  std::string const active = (dir.Path() / "audit.log").string();
  fs::create_directory(active);  // a directory cannot be opened for appending
  StderrCapture err;
  auto component = MakeComponent(dir.Str());
  component->OnInitialize();
  component.reset();
  std::string const out = err.Take();
  TestModule::Leave();

  std::vector<Report> const expected{
      {"Error", "AuditComponent: failed to open log file " + active + ": " + std::strerror(EISDIR)}};
  EXPECT_EQ(FileReports(out), expected) << out;
  for (auto const& line : module.logger.Lines()) EXPECT_EQ(line.text.find("failed to open"), std::string::npos);
}

}  // namespace
