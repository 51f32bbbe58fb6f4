/*
 * Takes the component through configure, initialize, start, shutdown and destruction, and checks
 * which logged entries reach the file. Log only queues an entry; OnStart posts a consumer to the
 * module's executor, OnShutdown stops the queue, and the destructor waits for a running consumer
 * to drain it. Entries are therefore looked for in the file only once the component is gone.
 * Whether the thread has entered module_ decides if notices go to the module's logger or to
 * standard error.
 */
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audit_test_support.h"
#include "stderr_capture.h"
#include "support/alloc_counter.h"
#include "kelvoe/audit/component/audit_component.h"
#include "kelvoe/cfg/module_cfg.h"
#include "kelvoe/component/component_host.h"

namespace {

// Seconds of the clock the lines are stamped with (time() reads a coarser
// clock that can lag behind it).
std::time_t Now() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

namespace fs = std::filesystem;
using kelvoe::audit::component::AuditComponent;
using kelvoe::audit::testing::ReadAll;
using kelvoe::audit::testing::SplitLines;
using kelvoe::audit::testing::StderrCapture;
using kelvoe::audit::testing::TempDir;
using kelvoe::audit::testing::TestModule;
using kelvoe::audit::testing::WriteAll;

// [time.micros][tid][file:line @func]message
const std::regex kEntry(R"(^\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.(\d{6})\]\[(\d+)\]\[(.*):(\d+) @(.*)\](.*)$)");

void Log(AuditComponent const& component, std::string const& msg) {
  component.Log(1, "f.cc", "F", msg.data(), msg.size());
}

// The message part of every line of the active file.
std::vector<std::string> Messages(std::string const& path) {
  std::vector<std::string> out;
  for (auto const& line : SplitLines(ReadAll(path))) {
    std::smatch m;
    if (std::regex_match(line, m, kEntry)) {
      // Group 7 is the message. Group 6 takes as much as it can, so a message with a closing
      // bracket would be cut at its last one; the messages used here have none.
      out.push_back(m[7]);
    } else {
      out.push_back("<malformed> " + line);
    }
  }
  return out;
}

// Module first, so that its executor outlives the component's consumer.
class AuditLifecycleTest : public ::testing::Test {
 protected:
  std::string Active() const { return (dir_.Path() / "audit.log").string(); }

  // extra is spliced into the audit map right after the path, so it must begin with a comma, as in
  // ", max_file_num: 3". A failed ASSERT in here ends only this helper, not the test that called
  // it.
  void ConfigureAndInitialize(std::string const& extra = "") {
    cfg_ = std::make_unique<kelvoe::ctx::ModuleCfg>(
        YAML::Load("component: {audit: {path: " + dir_.Str() + extra + "}}"));
    ASSERT_TRUE(component_->OnConfigure(*cfg_));
    ASSERT_TRUE(component_->OnInitialize());
  }

  void TearDown() override { TestModule::Leave(); }

  TempDir dir_;
  TestModule module_;
  std::unique_ptr<kelvoe::ctx::ModuleCfg> cfg_;
  std::unique_ptr<AuditComponent> component_ = std::make_unique<AuditComponent>();
};

TEST_F(AuditLifecycleTest, EntriesLoggedBeforeStartAreWrittenAfterItInOrder) {
  module_.Enter();
  ConfigureAndInitialize();
  Log(*component_, "a");
  Log(*component_, "b");
  Log(*component_, "c");
  EXPECT_EQ(ReadAll(Active()), "") << "nothing is written before the consumer runs";

  ASSERT_TRUE(component_->OnStart());
  // Stopping the queue lets the consumer finish once it is empty, and the destructor then waits
  // for it, so the file is complete when it is read.
  component_->OnShutdown();
  component_.reset();
  EXPECT_EQ(Messages(Active()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(AuditLifecycleTest, EverythingQueuedBeforeShutdownIsWrittenAndLaterEntriesAreLost) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  module_.Enter();
  ConfigureAndInitialize();
  ASSERT_TRUE(component_->OnStart());
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) Log(*component_, std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& p : producers) p.join();
  component_->OnShutdown();
  // The queue is stopped by now; Log must return without throwing and leave no line.
  Log(*component_, "late");
  component_.reset();  // waits for the drain, then closes the file

  std::vector<int> next(kThreads, 0);
  auto const messages = Messages(Active());
  for (auto const& msg : messages) {
    ASSERT_NE(msg, "late");
    auto colon = msg.find(':');
    ASSERT_NE(colon, std::string::npos) << msg;
    int t = std::stoi(msg.substr(0, colon));
    // Entries of different threads may interleave, but each thread's own must come as 0, 1, 2 and
    // so on. Together with the total of 4 * 250 = 1000 this shows that none is lost, doubled or
    // swapped.
    ASSERT_EQ(std::stoi(msg.substr(colon + 1)), next[t]++) << "thread " << t;
  }
  EXPECT_EQ(messages.size(), std::size_t{kThreads * kPerThread});
}

// Shutdown clears the running flag just before it stops the queue; an entry
// queued in between must still be written. Here the flag is never set, so the
// consumer sees it cleared from the start while the queue still takes entries.
TEST_F(AuditLifecycleTest, ConsumerWritesWhatIsQueuedUntilTheQueueIsStopped) {
  StderrCapture quiet;
  ConfigureAndInitialize();
  std::atomic<bool> entered{false};
  std::thread consumer([&] {
    entered.store(true);
    component_->Handle();
  });
  while (!entered.load()) std::this_thread::yield();
  Log(*component_, "queued after the flag was cleared");
  // Ends Handle's wait for entries; without it the join below would not return.
  component_->OnShutdown();
  consumer.join();
  component_.reset();
  EXPECT_EQ(Messages(Active()), std::vector<std::string>{"queued after the flag was cleared"});
}

TEST_F(AuditLifecycleTest, EntryLineCarriesTimeThreadLocationAndTheExactMessageBytes) {
  module_.Enter();
  ConfigureAndInitialize();
  // 5 + 1 + 6 + 1 + 5 = 18 bytes. The length is given because the zero byte would otherwise end
  // the string early.
  std::string const msg("first\nsecond\0third", 18);
  auto const before = Now();
  pid_t logger_tid = 0;
  // Logging from a separate thread gives an id that differs from the test thread's and the
  // consumer's, so the entry must carry the id of the caller of Log, not of the thread that writes
  // the file.
  std::thread([&] {
    logger_tid = gettid();
    component_->Log(12, "src/a.cc", "void F(int)", msg.data(), msg.size());
    // Null names and null data with a length of 3 must give an entry with empty fields, not a read
    // through the null pointer.
    component_->Log(0, nullptr, nullptr, nullptr, 3);
  }).join();
  auto const after = Now();
  ASSERT_TRUE(component_->OnStart());
  component_->OnShutdown();
  component_.reset();

  std::string const text = ReadAll(Active());
  auto const lines = SplitLines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kEntry)) << lines[0];
  EXPECT_EQ(m[3], std::to_string(logger_tid));
  EXPECT_EQ(m[4], "src/a.cc");
  EXPECT_EQ(m[5], "12");
  EXPECT_EQ(m[6], "void F(int)");
  EXPECT_EQ(m[7], "first");
  EXPECT_EQ(lines[1], std::string("second\0third", 12)) << "a line feed splits the entry; bytes are unchanged";
  bool in_window = false;
  for (auto t = before; t <= after; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    in_window = in_window || m[1] == buf;
  }
  EXPECT_TRUE(in_window) << m[1];
  ASSERT_TRUE(std::regex_match(lines[2], m, kEntry)) << lines[2];
  EXPECT_EQ(m[4], "");
  EXPECT_EQ(m[5], "0");
  EXPECT_EQ(m[6], "");
  EXPECT_EQ(m[7], "");
}

TEST_F(AuditLifecycleTest, EachLogCallAllocatesOnlyItsEntry) {
  {
    StderrCapture quiet;
    ConfigureAndInitialize();
  }
  // Nothing consumes: the queue's deque takes a new block every 16 entries.
  constexpr std::uint64_t kCalls = 160;
  for (std::size_t len : {std::size_t{10}, std::size_t{5000}}) {
    SCOPED_TRACE(len);
    std::string const msg(len, 'm');
    // One entry before counting keeps first-use allocations, if there are any, out of the result.
    Log(*component_, msg);
    kelvoe::test::AllocCounter counter;
    for (std::uint64_t i = 0; i < kCalls; ++i) Log(*component_, msg);
    EXPECT_GE(counter.ThisThread(), kCalls);
    // One allocation per call, one deque block for every 16 calls and 2 to spare: 160 + 10 + 2 =
    // 172. The bound is the same for 10 and 5000 bytes, so a buffer that grows in steps or an
    // extra copy per call would exceed it.
    EXPECT_LE(counter.ThisThread(), kCalls + kCalls / 16 + 2);
  }
}

TEST_F(AuditLifecycleTest, ComponentDestroyedWithoutStartClosesAtOnceAndDropsItsQueue) {
  {
    StderrCapture quiet;
    ConfigureAndInitialize();
  }
  Log(*component_, "never written");
  // No consumer was posted, so the destructor has none to wait for; a wait here would hang the
  // test.
  component_.reset();
  EXPECT_EQ(ReadAll(Active()), "");
}

// A context that has ended drops the posted consumer unrun; the destructor
// must not wait for a consumer that will never come.
TEST_F(AuditLifecycleTest, ConsumerDroppedByAnEndedContextDoesNotHoldUpTheDestructor) {
  module_.Enter();
  ConfigureAndInitialize();
  Log(*component_, "queued");
  // The ended context stays on this thread, so OnStart still finds one and returns true although
  // the posted task is not run.
  module_.ctx->End();
  ASSERT_TRUE(component_->OnStart());
  component_->OnShutdown();
  component_.reset();
  EXPECT_EQ(ReadAll(Active()), "");
}

TEST_F(AuditLifecycleTest, HostRunsTheLifecycleAndCreatesTheDeclaredExecutorBeforeStart) {
  module_.Enter();
  std::vector<std::string> made;
  kelvoe::ctx::ModuleCfg cfg(YAML::Load("component: {audit: {path: " + dir_.Str() + ", exe: {name: io}}}"));
  {
    // The host takes over the component and leaves component_ null, so the test reaches it through
    // host.Get(). cfg is declared outside the block and outlives the host.
    kelvoe::component::ComponentHost host(std::move(component_), cfg, [&](std::string const& name) {
      EXPECT_FALSE(fs::exists(Active())) << "executors are made before initializing";
      made.push_back(name);
    });
    ASSERT_TRUE(host.Run());
    Log(*static_cast<AuditComponent*>(host.Get()), "via host");
  }  // shuts down and destroys
  EXPECT_EQ(made, std::vector<std::string>{"io"});
  EXPECT_EQ(Messages(Active()), std::vector<std::string>{"via host"});
}

TEST_F(AuditLifecycleTest, ThreadWithoutContextPrintsTheNoticesOnStandardError) {
  module_.logger.SetLevel(KELVO_LOG_LEVEL_FATAL);  // not this thread's logger
  StderrCapture err;
  ConfigureAndInitialize();
  std::string const out = err.Take();
  EXPECT_TRUE(module_.logger.Lines().empty());
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\]\[Info\]\[\d+\]\[[^\n]*\]Configuring AuditComponent\.\.\.\n)")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\]\[Info\]\[\d+\]\[[^\n]*\]Initializing AuditComponent\.\.\.\n)")))
      << out;
}

TEST_F(AuditLifecycleTest, LiveContextAtWarnHidesTheNoticesButLogsTheConsumersRenameFailure) {
  module_.logger.SetLevel(KELVO_LOG_LEVEL_WARN);
  module_.Enter();
  WriteAll(Active() + ".1", "one");
  fs::create_directory(Active() + ".2");  // the rename of .1 onto it fails
  WriteAll(Active() + ".2/keep", "k");
  StderrCapture err;
  ConfigureAndInitialize(", max_file_size_m: 0, max_file_num: 3");
  // The limit of 0 makes this entry rotate the files on the executor's thread. A count of 3 tries
  // .1 to .2, which fails, then finds no .0 to move, then moves the active file to .0.
  Log(*component_, "x");
  ASSERT_TRUE(component_->OnStart());
  component_->OnShutdown();
  component_.reset();
  EXPECT_EQ(err.Take(), "");

  auto const lines = module_.logger.Lines();
  // Only the failed rename is logged; the missing .0 is passed over silently.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, std::uint32_t{KELVO_LOG_LEVEL_ERROR});
  EXPECT_EQ(lines[0].text.rfind("RotateFile: rename " + Active() + ".1 -> " + Active() + ".2 failed: ", 0), 0u)
      << lines[0].text;
  EXPECT_EQ(Messages(Active()), std::vector<std::string>{"x"});
}

// Outside the fixture: the dying child must leave no directory behind.
TEST(AuditComponentDeathTest, StartOnAThreadWithoutContextStopsTheProcess) {
  // This style runs the test program anew for the child instead of only forking, so the child does
  // not inherit the state of threads in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        AuditComponent component;
        component.OnStart();
      },
      "Broken context !");
}

}  // namespace
