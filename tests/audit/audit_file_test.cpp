/*
 * Calls Write on the test's own thread, then checks which files a temporary directory holds and
 * what is in them. Open builds a component from YAML with a size limit and a file count and
 * returns what that printed; Files reads the directory back for comparison. The table tests cover
 * when a rotation happens and how the numbered files move, resetting the component before they
 * clear its files for the next case. The other tests break the directory on purpose and check both
 * the report and how writing goes on.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audit_test_support.h"
#include "stderr_capture.h"
#include "kelvoe/audit/component/audit_component.h"
#include "kelvoe/cfg/module_cfg.h"

namespace {

namespace fs = std::filesystem;
using kelvoe::audit::component::AuditComponent;
using kelvoe::audit::testing::ReadAll;
using kelvoe::audit::testing::StderrCapture;
using kelvoe::audit::testing::TempDir;
using kelvoe::audit::testing::WriteAll;

// Held in 64 bits so that a product such as 4096 * kMiB, which is 2^32, does not wrap around to 0.
constexpr std::uint64_t kMiB = 1024 * 1024;

// A component whose active file is <tmp>/audit.log, opened by OnInitialize,
// with the consumer not running: the tests call Write directly.
class AuditFileTest : public ::testing::Test {
 protected:
  std::string Active() const { return (dir_.Path() / "audit.log").string(); }
  std::string Numbered(int n) const { return Active() + "." + std::to_string(n); }

  // Returns what configuring and opening printed on standard error.
  std::string Open(std::uint32_t size_m, std::uint32_t num) {
    // This thread has no context, so the component's notices go to standard error; the capture
    // spans construction, configuring and opening.
    StderrCapture err;
    component_ = std::make_unique<AuditComponent>();
    kelvoe::ctx::ModuleCfg cfg(YAML::Load("component: {audit: {path: " + dir_.Str() + ", max_file_size_m: " +
                                          std::to_string(size_m) + ", max_file_num: " + std::to_string(num) +
                                          "}}"));
    component_->OnConfigure(cfg);
    component_->OnInitialize();
    return err.Take();
  }

  // Every file in the directory by suffix: "" for the active file, ".0" ...
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (auto const& entry : fs::directory_iterator(dir_.Path())) {
      std::string name = entry.path().filename().string();
      EXPECT_EQ(name.rfind("audit.log", 0), 0u) << name;
      // The suffix starts at index 9, the length of "audit.log": "audit.log.0" gives ".0" and the
      // active file gives "". A directory is marked instead of read.
      files[name.substr(9)] = entry.is_regular_file() ? ReadAll(entry.path()) : "<dir>";
    }
    return files;
  }

  // Declared before component_ and so destroyed after it: the component closes its file before the
  // directory is deleted.
  TempDir dir_;
  std::unique_ptr<AuditComponent> component_;
};

// An entry takes its length plus one line feed, and the file may fill up to the limit but not pass
// it. With 101 bytes left, 100 + 1 bytes fit exactly; with 100 left, the same entry is one byte
// too long and goes into a new file.
TEST_F(AuditFileTest, RotatesOnlyWhenAnEntryWouldPassTheSizeLimit) {
  // The active file is made sparse at `pre_size` before the component opens
  // it, so the count starts from the size that is already there.
  struct Case {
    const char* name;
    std::uint32_t size_m;
    std::uint64_t pre_size;
    std::uint64_t entry_len;
    bool rotates;
  };
  Case const cases[] = {
      {"default limit reached exactly", 20, 20 * kMiB - 101, 100, false},
      {"default limit passed by one byte", 20, 20 * kMiB - 100, 100, true},
      {"4096 MiB limit reached exactly", 4096, 4096 * kMiB - 101, 100, false},
      {"4096 MiB limit passed by one byte", 4096, 4096 * kMiB - 100, 100, true},
      {"fresh file, entry fills the limit", 1, 0, kMiB - 1, false},
      {"fresh file, entry longer than the limit", 1, 0, kMiB + 10, true},
      {"limit 0 rotates even an empty entry", 0, 0, 0, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    component_.reset();
    for (auto const& entry : fs::directory_iterator(dir_.Path())) fs::remove(entry.path());
    if (c.pre_size > 0) {
      // resize_file needs an existing file, so an empty one is made first and then stretched
      // without writing gigabytes.
      WriteAll(Active(), "");
      fs::resize_file(Active(), c.pre_size);
    }
    Open(c.size_m, 50);
    component_->Write(std::string(c.entry_len, 'e'));
    if (c.rotates) {
      // Ends the test if the file is missing, as file_size would throw.
      ASSERT_TRUE(fs::exists(Numbered(0)));
      EXPECT_EQ(fs::file_size(Numbered(0)), c.pre_size);
      EXPECT_EQ(fs::file_size(Active()), c.entry_len + 1) << "the entry stands alone in the new file";
      EXPECT_FALSE(fs::exists(Numbered(1)));
    } else {
      EXPECT_FALSE(fs::exists(Numbered(0)));
      EXPECT_EQ(fs::file_size(Active()), c.pre_size + c.entry_len + 1);
    }
  }
}

// A rotation shifts the numbered files up by one, from the highest number down so that none is
// overwritten before it has moved, and then moves the active file to .0. With a count of 2, B goes
// from .0 over C in .1, A goes to .0, and x starts a new file.
TEST_F(AuditFileTest, RotationShiftsTheNumberedFilesOldestFirst) {
  using FileSet = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::uint32_t size_m;
    std::uint32_t num;
    FileSet before;
    std::vector<std::string> entries;
    FileSet after;
  };
  FileSet fifty_before{{"", "active\n"}};
  FileSet fifty_after{{"", "x\n"}, {".0", "active\n"}};
  for (int i = 0; i < 50; ++i) fifty_before["." + std::to_string(i)] = std::to_string(i);
  // Before, .i holds i; after, it holds i - 1. So .49 ends with 48, and the old 49 is gone.
  for (int i = 1; i < 50; ++i) fifty_after["." + std::to_string(i)] = std::to_string(i - 1);

  Case const cases[] = {
      {"existing active file is appended to", 20, 50, {{"", "old\n"}}, {"new"}, {{"", "old\nnew\n"}}},
      {"limit 0: one entry per file, first rotation moves the empty file",
       0,
       50,
       {},
       {"a", "b", "c"},
       {{"", "c\n"}, {".0", "b\n"}, {".1", "a\n"}, {".2", ""}}},
      {"50 files: 48 replaces 49", 0, 50, fifty_before, {"x"}, fifty_after},
      {"2 files: the oldest is lost",
       0,
       2,
       {{"", "A\n"}, {".0", "B"}, {".1", "C"}},
       {"x"},
       {{"", "x\n"}, {".0", "A\n"}, {".1", "B"}}},
      {"1 file: only .0 is replaced",
       0,
       1,
       {{"", "A\n"}, {".0", "B"}, {".1", "stray"}},
       {"x"},
       {{"", "x\n"}, {".0", "A\n"}, {".1", "stray"}}},
      {"2^31 files: taken as negative, nothing shifts",
       0,
       2147483648u,
       {{"", "A\n"}, {".0", "B"}, {".1", "C"}},
       {"x"},
       {{"", "x\n"}, {".0", "A\n"}, {".1", "C"}}},
      {"0 files: only .0 is replaced",
       0,
       0,
       {{"", "A\n"}, {".0", "B"}},
       {"x"},
       {{"", "x\n"}, {".0", "A\n"}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    component_.reset();
    for (auto const& entry : fs::directory_iterator(dir_.Path())) fs::remove(entry.path());
    for (auto const& [suffix, content] : c.before) WriteAll(Active() + suffix, content);
    Open(c.size_m, c.num);
    for (auto const& entry : c.entries) component_->Write(std::string(entry));
    EXPECT_EQ(Files(), c.after);
  }
}

TEST_F(AuditFileTest, ActiveFileRemovedBySomeoneElseIsReportedAndAFreshOneOpened) {
  // A limit of 0 makes both writes rotate, so the second one finds its source file gone.
  Open(0, 50);
  component_->Write("a");
  fs::remove(Active());
  StderrCapture err;
  component_->Write("b");
  std::string out = err.Take();
  EXPECT_NE(out.find("][Warn]["), std::string::npos) << out;
  EXPECT_NE(out.find("]RotateFile: source file " + Active() + " does not exist, skip rename.\n"), std::string::npos)
      << out;
  EXPECT_EQ(ReadAll(Active()), "b\n");
}

TEST_F(AuditFileTest, FailedRenameIsReportedAndTheRotationGoesOn) {
  WriteAll(Active(), "A\n");
  WriteAll(Numbered(0), "B");
  WriteAll(Numbered(1), "C");
  fs::create_directory(Numbered(2));  // a non-empty directory cannot be replaced by a file
  WriteAll(Numbered(2) + "/keep", "k");
  // With a count of 3 the moves are .1 to .2, .0 to .1 and active to .0. The first fails and
  // leaves C in .1, where the second replaces it with B: C is lost, but the new entry still gets
  // its own file.
  Open(0, 3);
  StderrCapture err;
  component_->Write("x");
  std::string out = err.Take();
  EXPECT_NE(out.find("][Error]["), std::string::npos) << out;
  EXPECT_NE(out.find("]RotateFile: rename " + Numbered(1) + " -> " + Numbered(2) + " failed: "), std::string::npos)
      << out;
  EXPECT_EQ(ReadAll(Numbered(1)), "B");
  EXPECT_EQ(ReadAll(Numbered(0)), "A\n");
  EXPECT_EQ(ReadAll(Active()), "x\n");
}

TEST_F(AuditFileTest, UnopenableFileIsReportedAndEntriesAreDropped) {
  fs::create_directory(Active());  // a directory cannot be opened for appending
  std::string const out = Open(20, 50);
  EXPECT_NE(out.find("][Error]["), std::string::npos) << out;
  EXPECT_NE(out.find("]AuditComponent: failed to open log file " + Active() + ": " + std::strerror(EISDIR) + "\n"),
            std::string::npos)
      << out;
  // With no file open, Write must return without throwing and create nothing in or beside the
  // directory.
  component_->Write("dropped");
  EXPECT_TRUE(fs::is_directory(Active()));
  EXPECT_TRUE(fs::is_empty(Active()));
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"", "<dir>"}}));
}

}  // namespace
