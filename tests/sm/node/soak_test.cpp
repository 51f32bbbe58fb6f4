// Many clients at once against many modules whose hooks answer at random,
// throw or are missing. Afterwards every request has been answered and
// every module sits in a stable state that agrees with its last action and
// answer. Sized to run in seconds, also under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "node_fixture.h"

namespace kelvoe::sm::test {
namespace {

constexpr int kModules = 24;
constexpr int kClients = 6;
constexpr int kRequestsPerClient = 150;

// A random answer that every hook call draws on its own thread.
OpStatus RandomAnswer(std::atomic<unsigned>& seed, bool may_throw) {
  std::minstd_rand rng(seed.fetch_add(7919));
  int const roll = static_cast<int>(rng() % 10);
  if (may_throw && roll == 0) throw std::runtime_error("hook failed");
  return roll < 6 ? Answer(0) : Answer(roll, "refused");
}

using NodeSoakTest = NodeFixture;

TEST_F(NodeSoakTest, ConcurrentActionsAndFallbacksLeaveEveryModuleStable) {
  std::atomic<unsigned> seed{1};
  std::set<std::string> names;
  for (int i = 0; i < kModules; ++i) {
    auto name = fmt::format("m{:02}", i);
    names.insert(name);
    switch (i % 4) {
      case 0: {
        auto& m = AddModule(name);
        m.SetOnActivate([&](Transition const&) { return RandomAnswer(seed, false); });
        m.SetOnDeactivate([&](Transition const&) { return RandomAnswer(seed, false); });
        m.SetOnFallback([](Fallback const&) {});
        break;
      }
      case 1: {
        auto& m = AddModule(name);
        m.SetOnActivate([&](Transition const&) { return RandomAnswer(seed, true); });
        m.SetOnDeactivate([&](Transition const&) { return RandomAnswer(seed, true); });
        m.SetOnFallback([](Fallback const&) { throw std::runtime_error("fallback hook failed"); });
        break;
      }
      case 2:
        break;  // no module context: every call to it fails
      case 3:
        // Activates at random, never deactivates.
        AddModule(name).SetOnActivate([&](Transition const&) { return RandomAnswer(seed, false); });
        break;
    }
  }
  // Failing hooks and absent modules log on every call.
  host.Runtime().GetLogger().SetLevel(KELVO_LOG_LEVEL_FATAL);
  BringUp(names);

  std::vector<std::string> const patterns{"", "m0.*", "m1[0-9]", "m2.", "m05", "(", "m.*3", "nobody"};
  std::atomic<int> answered{0};
  std::atomic<int> bad_status{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::minstd_rand rng(c + 1);
      pp::SmNodeServiceSyncProxy proxy(Rpc());
      for (int r = 0; r < kRequestsPerClient; ++r) {
        auto const& pattern = patterns[rng() % patterns.size()];
        pp::CommonResponse rsp;
        kelvo::rpc::Context ctx;
        kelvo::rpc::Status status;
        if (rng() % 5 == 0) {
          pp::SmFallbackRequest req;
          req.mutable_fallback()->set_type(static_cast<pp::SmFallback::Type>(rng() % 3));
          req.mutable_fallback()->set_module_name_pattern(pattern);
          status = proxy.ExecuteFallback(ctx.NativeHandle(), req, rsp);
        } else {
          pp::SmActionRequest req;
          int const type = rng() % 9 == 0 ? pp::SmAction::Type_UNDEFINED
                                          : (rng() % 2 ? pp::SmAction::Type_ACTIVATE : pp::SmAction::Type_DEACTIVATE);
          req.mutable_action()->set_type(static_cast<pp::SmAction::Type>(type));
          req.mutable_action()->set_module_name_pattern(pattern);
          status = proxy.ExecuteAction(ctx.NativeHandle(), req, rsp);
        }
        if (!status.OK()) ++bad_status;
        if (rsp.state() == pp::CommonState_SUCCESS || rsp.state() == pp::CommonState_FAILURE ||
            rsp.state() == pp::CommonState_INVALID) {
          ++answered;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad_status.load(), 0);
  EXPECT_EQ(answered.load(), kClients * kRequestsPerClient);

  auto settled = watcher.WaitFor([&](pp::SmNodeStateChannel const& s) {
    for (auto const& [name, m] : s.data().module_states()) {
      if (m.state() != pp::SmState_ACTIVE && m.state() != pp::SmState_INACTIVE) return false;
    }
    return s.data().module_states().size() == names.size();
  });
  ASSERT_TRUE(settled) << "a module never came back from a switch";

  node->Shutdown();
  auto const final_state = Snapshot();
  for (auto const& [name, m] : final_state.data().module_states()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(m.state() == pp::SmState_ACTIVE || m.state() == pp::SmState_INACTIVE);
    if (!m.has_last_result()) {
      // Never switched: every accepted action found it already there.
      EXPECT_EQ(m.state(), pp::SmState_INACTIVE);
      continue;
    }
    // The last switch is the last action, unless later actions found the
    // module already at their target (those agree with its state anyway).
    bool const ok = m.last_result().has_value() && m.last_result().code() == 0;
    bool const activate = m.last_action().type() == pp::SmAction::Type_ACTIVATE;
    if (ok) {
      EXPECT_EQ(m.state(), activate ? pp::SmState_ACTIVE : pp::SmState_INACTIVE);
    }
    int const index = std::stoi(name.substr(1));
    if (index % 4 == 2) {
      EXPECT_FALSE(m.last_result().has_value());
      EXPECT_EQ(m.state(), pp::SmState_INACTIVE);
    }
  }
}

}  // namespace
}  // namespace kelvoe::sm::test
