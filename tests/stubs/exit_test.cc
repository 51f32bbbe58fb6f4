// Co requests that the exit-time drain of their method's scope ends or drops
// still get an answer. Runs in a child process that really exits.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unistd.h>

#include <gtest/gtest.h>
#include <unifex/inplace_stop_token.hpp>
#include <unifex/receiver_concepts.hpp>

#include "async/thread_executor.h"
#include "pontix/protocol/sm/sm_service.kelvo.h"

namespace {

using kelvo::rpc::ContextRef;
using kelvo::rpc::Status;
using pontix::protocol::CommonResponse;
using pontix::protocol::SmActionRequest;


std::atomic<std::uint32_t> g_in_flight_code{0};
std::atomic<std::uint32_t> g_late_code{0};
std::atomic<bool> g_late_ran{false};

class WaitingService : public pontix::protocol::SmNodeServiceCoService {
 public:
  unifex::task<Status> ExecuteAction(ContextRef, const SmActionRequest& req, CommonResponse&) override {
    if (req.action().parameter() == "late") {
      g_late_ran = true;
      co_return Status(0);
    }
    co_await async_test::UntilStopped{};
    co_return Status(0);
  }
};

// Outlive every exit handler; reachable until the end.
WaitingService* g_service = nullptr;
SmActionRequest* g_in_flight_req = nullptr;
SmActionRequest* g_late_req = nullptr;
CommonResponse* g_rsp = nullptr;

void Deliver(const SmActionRequest* req, std::atomic<std::uint32_t>* slot) {
  kelvo::rpc::StatusCallback callback([slot](std::uint32_t code) noexcept { slot->store(code); });
  g_service->func_wrappers[0].service_func(nullptr, req, g_rsp, callback.Base());
}

// Registered before the method's scope exists, so it runs after the drain.
void SendLateRequest() { Deliver(g_late_req, &g_late_code); }

// Registered first, so it runs last.
void CheckAnswers() {
  if (g_in_flight_code.load() != kelvo::rpc::kAbandonedRequestCode) _exit(2);
  if (g_late_code.load() != kelvo::rpc::kAbandonedRequestCode) _exit(3);
  if (g_late_ran.load()) _exit(4);
  std::fputs("every request answered\n", stderr);
}

void ExitWithARequestInFlight() {
  std::atexit(&CheckAnswers);
  std::atexit(&SendLateRequest);
  g_service = new WaitingService;
  g_in_flight_req = new SmActionRequest;
  g_late_req = new SmActionRequest;
  g_late_req->mutable_action()->set_parameter("late");
  g_rsp = new CommonResponse;
  Deliver(g_in_flight_req, &g_in_flight_code);  // creates the scope and waits in it
  if (g_in_flight_code.load() != 0) _exit(5);
  std::exit(0);
}

TEST(CoServiceExitDeathTest, RequestsEndedOrDroppedByTheExitDrainAreAnswered) {
  EXPECT_EXIT(ExitWithARequestInFlight(), ::testing::ExitedWithCode(0), "every request answered");
}

}  // namespace
