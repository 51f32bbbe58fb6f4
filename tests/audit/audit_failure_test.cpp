#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audit_test_support.h"
#include "stderr_capture.h"
#include "support/child_process.h"
#include "kelvoe/audit/component/audit_component.h"
#include "kelvoe/cfg/module_cfg.h"

namespace kelvoe::audit::component {

// Steers the clock by which the component paces its attempts to reopen and
// the call by which it cuts its file, and takes the entries it queued.
struct AuditComponentTestPeer {
  static void SetClock(AuditComponent& component, std::chrono::steady_clock::time_point (*now)() noexcept) {
    component.now_ = now;
  }
  static void SetTruncate(AuditComponent& component, int (*truncate)(int, std::uint64_t) noexcept) {
    component.truncate_ = truncate;
  }
  // The entry that the last Log call queued, as the consumer would take it.
  static std::string TakeQueued(AuditComponent& component) { return component.queue.TryDequeue().value(); }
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

constexpr std::uint64_t kMiB = 1024 * 1024;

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

// `more` adds options to the section, each after ", ".
std::unique_ptr<AuditComponent> MakeComponent(std::string const& path, std::string const& more = "") {
  auto component = std::make_unique<AuditComponent>();
  kelvoe::ctx::ModuleCfg cfg(YAML::Load("component: {audit: {path: " + path + more + "}}"));
  component->OnConfigure(cfg);
  return component;
}

using kelvoe::test::ChildResult;
using kelvoe::test::RunInChild;

// For a child process: a file-size limit makes every write past it fail with
// EFBIG (SIGXFSZ ignored), after writing what fits below it. Failures throw.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    signal(SIGXFSZ, SIG_IGN);
    if (getrlimit(RLIMIT_FSIZE, &original_) != 0) throw std::runtime_error("getrlimit");
  }
  void AllowUpTo(std::uint64_t bytes) { Set(static_cast<rlim_t>(bytes)); }
  void AllowGrowth(fs::path const& file, std::uint64_t bytes) { AllowUpTo(fs::file_size(file) + bytes); }
  void Lift() { Set(original_.rlim_cur); }

 private:
  void Set(rlim_t bytes) {
    rlimit limit = original_;
    limit.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit");
  }
  rlimit original_{};
};

// A file-size limit makes every write past the file's current end fail, and
// lifting it lets writes through again: two
// streaks, each reported once when it starts and once when it ends.
TEST(AuditFailureTest, FailedWritesAreReportedOncePerStreakAndTheRecoveryToo) {
  TempDir dir;
  std::string const active = (dir.Path() / "audit.log").string();
  ChildResult const child = RunInChild([&] {
    FileSizeLimit limit;
    auto const component = MakeComponent(dir.Str());
    component->OnInitialize();
    component->Write("before");
    limit.AllowGrowth(active, 0);
    for (const char* entry : {"lost-1", "lost-2", "lost-3"}) component->Write(entry);
    limit.Lift();
    component->Write("after-1");
    limit.AllowGrowth(active, 0);
    component->Write("lost-4");
    limit.Lift();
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

// Entry n's message: its number, then a body whose length varies with n, from
// a few bytes to many stdio buffers, so that a write fails at any point of it.
std::string Message(std::uint32_t n) {
  std::size_t const len = 50 + (n * 2654435761u) % 40000;
  return fmt::format("{:08}|{}", n, std::string(len, static_cast<char>('a' + n % 26)));
}

// The message of a line "[YYYY-MM-DD hh:mm:ss.uuuuuu][tid][t.cc:7 @T]message",
// or nothing when the line is not an entry of that form.
std::optional<std::string_view> EntryMessage(std::string_view line) {
  constexpr std::string_view kTime = "[dddd-dd-dd dd:dd:dd.dddddd][";
  auto const digit = [](char c) { return c >= '0' && c <= '9'; };
  if (line.size() < kTime.size()) return std::nullopt;
  for (std::size_t i = 0; i < kTime.size(); ++i) {
    if (kTime[i] == 'd' ? !digit(line[i]) : line[i] != kTime[i]) return std::nullopt;
  }
  line.remove_prefix(kTime.size());
  std::size_t tid = 0;
  while (tid < line.size() && digit(line[tid])) ++tid;
  line.remove_prefix(tid);
  constexpr std::string_view kLocation = "][t.cc:7 @T]";
  if (tid == 0 || !line.starts_with(kLocation)) return std::nullopt;
  line.remove_prefix(kLocation.size());
  return line;
}

// Every line of every file, oldest file first, must be a whole entry of
// Message(n), n rising; returns the numbers found.
std::vector<std::uint32_t> EntriesInFiles(fs::path const& dir, std::size_t& files) {
  std::vector<fs::path> paths;
  for (int i = 49; i >= 0; --i) {
    fs::path const p = dir / ("audit.log." + std::to_string(i));
    if (fs::exists(p)) paths.push_back(p);
  }
  paths.push_back(dir / "audit.log");
  files = paths.size();
  std::vector<std::uint32_t> found;
  for (fs::path const& p : paths) {
    std::string const text = ReadAll(p);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << p << " ends inside a line";
    for (std::string const& line : SplitLines(text)) {
      std::optional<std::string_view> const msg = EntryMessage(line);
      std::uint32_t n = 0;
      bool const whole = msg && msg->size() > 9 && (*msg)[8] == '|' &&
                         std::from_chars(msg->data(), msg->data() + 8, n).ptr == msg->data() + 8 &&
                         *msg == Message(n);
      EXPECT_TRUE(whole) << p << ": line of " << line.size() << " bytes is not a whole entry: "
                         << line.substr(0, 80);
      if (!whole) continue;
      EXPECT_TRUE(found.empty() || found.back() < n) << p << ": entry " << n << " out of order";
      found.push_back(n);
    }
  }
  return found;
}

// The entries that the recovery reports say were lost, summed over them.
std::uint64_t ReportedFailedEntries(std::vector<Report> const& reports) {
  constexpr std::string_view kAgain = " written again after ";
  std::uint64_t sum = 0;
  for (Report const& r : reports) {
    std::size_t const at = r.text.find(kAgain);
    if (at != std::string::npos) sum += std::stoull(r.text.substr(at + kAgain.size()));
  }
  return sum;
}

// A file-size limit lets a write that reaches it put part of its entry in the
// file before it fails. That part is cut off again: whether a streak ends on
// the same file (the limit is lifted) or in a fresh file (the limit sits below
// the rotation size, so the file stops growing until an entry rotates it),
// every line of every file is a whole entry and the recovery reports count
// exactly the entries that are not there.
TEST(AuditFailureTest, FailedWritesLeaveOnlyWholeEntriesAndTheReportsCountWhatIsMissing) {
  enum class Limit { kNone, kAboveCurrentSize, kFixed };
  struct Phase {
    Limit limit;
    std::uint64_t bytes;
    std::uint32_t entries;
  };
  struct Case {
    const char* name;
    std::uint32_t size_m;
    std::vector<Phase> phases;
    std::size_t min_files;
  };
  Case const cases[] = {
      {"a streak that ends on the same file",
       20,
       {{Limit::kNone, 0, 10}, {Limit::kAboveCurrentSize, 777, 20}, {Limit::kNone, 0, 10}},
       1},
      {"a limit below the rotation size", 1, {{Limit::kFixed, kMiB - 30000, 300}, {Limit::kNone, 0, 1}}, 4},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string const active = (dir.Path() / "audit.log").string();
    std::uint32_t total = 0;
    for (Phase const& phase : c.phases) total += phase.entries;
    ChildResult const child = RunInChild([&] {
      FileSizeLimit limit;
      auto const component = MakeComponent(dir.Str(), ", max_file_size_m: " + std::to_string(c.size_m));
      component->OnInitialize();
      std::uint32_t n = 0;
      for (Phase const& phase : c.phases) {
        if (phase.limit == Limit::kNone) limit.Lift();
        if (phase.limit == Limit::kAboveCurrentSize) limit.AllowGrowth(active, phase.bytes);
        if (phase.limit == Limit::kFixed) limit.AllowUpTo(phase.bytes);
        for (std::uint32_t i = 0; i < phase.entries; ++i, ++n) {
          std::string const msg = Message(n);
          component->Log(7, "t.cc", "T", msg.data(), msg.size());
          component->Write(AuditComponentTestPeer::TakeQueued(*component));
        }
      }
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status << "\n" << child.err;

    std::size_t files = 0;
    std::vector<std::uint32_t> const found = EntriesInFiles(dir.Path(), files);
    EXPECT_GE(files, c.min_files);
    auto const reports = FileReports(child.err);
    ASSERT_FALSE(reports.empty()) << "nothing failed";
    EXPECT_EQ(reports.back().level, "Warn") << "the last streak has not ended: " << reports.back();
    EXPECT_GT(total - found.size(), 0u);
    EXPECT_EQ(ReportedFailedEntries(reports), total - found.size()) << child.err;
  }
}

// Where the part that a failed write left cannot be cut off (the cut fails,
// or the file is not as the component left it), it stays as a line of its
// own: the next entry begins on a new line, nothing else is added when the
// file already ends with a line feed, and the file never grows by a cut.
TEST(AuditFailureTest, WhereAFailedWriteCannotBeCutOffTheNextEntryBeginsOnANewLine) {
  struct Step {
    std::optional<std::uint64_t> room;  // bytes the file may still grow by; none: no limit
    std::string entry;
    bool emptied_first = false;  // someone else empties the file before the write, so that
                                 // it ends before the place where this entry would begin
  };
  struct Case {
    const char* name;
    bool cut_fails;
    std::vector<Step> steps;
    std::string file;
    const char* failed;
  };
  std::string const x(100, 'x');
  Case const cases[] = {
      {"nothing of the failed entries reached the file",
       true,
       {{0, x}, {0, x}, {std::nullopt, "after"}},
       "before\nafter\n",
       "2 failed entries"},
      {"part of an entry stays",
       true,
       {{10, x}, {0, x}, {std::nullopt, "after"}},
       "before\nxxxxxxxxxx\nafter\n",
       "2 failed entries"},
      {"the next failed entry ends that part with its line feed",
       true,
       {{10, x}, {1, x}, {std::nullopt, "after"}},
       "before\nxxxxxxxxxx\nafter\n",
       "2 failed entries"},
      {"a file emptied by someone else is not grown back",
       false,
       {{3, x, true}, {std::nullopt, "after"}},
       "xxx\nafter\n",
       "1 failed entry"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string const active = (dir.Path() / "audit.log").string();
    ChildResult const child = RunInChild([&] {
      FileSizeLimit limit;
      auto const component = MakeComponent(dir.Str());
      if (c.cut_fails) {
        AuditComponentTestPeer::SetTruncate(*component, [](int, std::uint64_t) noexcept {
          errno = EIO;
          return -1;
        });
      }
      component->OnInitialize();
      component->Write("before");
      for (Step const& step : c.steps) {
        if (step.emptied_first) fs::resize_file(active, 0);
        if (step.room) {
          limit.AllowGrowth(active, *step.room);
        } else {
          limit.Lift();
        }
        component->Write(std::string(step.entry));
      }
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status << "\n" << child.err;
    EXPECT_EQ(ReadAll(active), c.file);
    auto const reports = FileReports(child.err);
    ASSERT_EQ(reports.size(), 2u) << child.err;
    EXPECT_EQ(reports[1],
              (Report{"Warn", "AuditComponent: log file " + active + " written again after " + c.failed}));
  }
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
