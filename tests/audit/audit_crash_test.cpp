#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audit_test_support.h"
#include "kelvoe/audit/component/audit_component.h"
#include "kelvoe/cfg/module_cfg.h"

namespace {

namespace fs = std::filesystem;
using kelvoe::audit::component::AuditComponent;
using kelvoe::audit::testing::ReadAll;
using kelvoe::audit::testing::TempDir;

// Entry n: its number, then a body whose length varies with n, some longer
// than a stdio buffer so that one entry takes several writes.
std::string Entry(std::uint32_t n) {
  std::size_t const len = 50 + (n * 2654435761u) % 9000;
  return fmt::format("{:08}|{}", n, std::string(len, static_cast<char>('a' + n % 26)));
}

[[noreturn]] void Child(std::string const& dir, int ack_fd) {
  AuditComponent component;
  kelvoe::ctx::ModuleCfg cfg(
      YAML::Load("component: {audit: {path: " + dir + ", max_file_size_m: 1, max_file_num: 50}}"));
  component.OnConfigure(cfg);
  component.OnInitialize();
  for (std::uint32_t n = 0;; ++n) {
    component.Write(Entry(n));
    // Written and synced: tell the parent.
    if (write(ack_fd, &n, sizeof n) != sizeof n) _exit(3);
  }
}

TEST(AuditCrashTest, EveryFinishedEntrySurvivesSigkillIntactAndInOrder) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(nullptr);
  pid_t const child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    int const null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);  // the child's notices stay out of the test output
    Child(dir.Str(), fds[1]);
  }
  close(fds[1]);

  // Let it pass a few rotations, then kill it in the middle of its work.
  std::int64_t last_acked = -1;
  std::uint32_t n = 0;
  while (last_acked < 1000 && read(fds[0], &n, sizeof n) == sizeof n) last_acked = n;
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
  while (read(fds[0], &n, sizeof n) == sizeof n) last_acked = n;
  close(fds[0]);
  ASSERT_GE(last_acked, 1000);

  // Oldest content first: the highest number, down to .0, then the active file.
  std::vector<std::string> parts;
  for (int i = 49; i >= 0; --i) {
    fs::path p = dir.Path() / ("audit.log." + std::to_string(i));
    if (fs::exists(p)) parts.push_back(ReadAll(p));
  }
  parts.push_back(ReadAll(dir.Path() / "audit.log"));
  ASSERT_GE(parts.size(), 3u) << "expected some rotations";

  std::uint32_t expected = 0;
  for (std::size_t f = 0; f < parts.size(); ++f) {
    std::string const& text = parts[f];
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t const end = text.find('\n', pos);
      std::string const want = Entry(expected);
      if (end == std::string::npos) {
        // A cut line can only be the very last one, and only one not yet acknowledged.
        ASSERT_EQ(f, parts.size() - 1) << "cut line inside a rotated file";
        ASSERT_GT(std::int64_t{expected}, last_acked);
        ASSERT_EQ(want.compare(0, text.size() - pos, text, pos, text.size() - pos), 0) << "cut line is not a prefix";
        pos = text.size();
        break;
      }
      ASSERT_EQ(text.compare(pos, end - pos, want), 0) << "entry " << expected << " damaged or out of order";
      ++expected;
      pos = end + 1;
    }
  }
  EXPECT_GE(std::int64_t{expected} - 1, last_acked) << "an acknowledged entry is missing";
  EXPECT_LE(std::int64_t{expected} - 1, last_acked + 1) << "at most one entry beyond the last acknowledgement";
}

}  // namespace
