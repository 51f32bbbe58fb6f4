// The generated services and their bases: how a request reaches a method and
// how its completion gets back to the runtime; registration.

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unifex/async_manual_reset_event.hpp>
#include <unifex/sync_wait.hpp>

#include "fake_rpc_handle.h"
#include "kelvo/loopback/runtime.h"
#include "kelvo/type_support/protobuf_type_support.h"
#include "pontix/protocol/sm/sm_service.kelvo.h"

namespace {

using kelvo::common::util::KelvoException;
using kelvo::rpc::ContextRef;
using kelvo::rpc::ServiceBase;
using kelvo::rpc::Status;
using kelvo::rpc::StatusCallback;
using kelvoe::test::FakeRpcHandle;
using pontix::protocol::CommonResponse;
using pontix::protocol::SmActionRequest;
using pontix::protocol::SmFallbackRequest;

// What the runtime's completion callback saw.
struct Answer {
  // Atomic because the completion may run on a different thread from the test that reads these
  // counters.
  std::atomic<int> calls{0};
  std::atomic<int> destroyed{0};
  std::atomic<std::uint32_t> code{0};
  // Not atomic: it is written before the count goes up and the promise is set, so read it only
  // after waiting on done or joining the answering thread.
  std::thread::id thread;
  // Satisfied by the first invocation. A std::promise hands out its future once, so a test may
  // call get_future() on it only one time.
  std::promise<void> done;
};

// A runtime completion callback that reports into an Answer; it counts its
// own destruction so that "destroyed uninvoked" can be told apart.
struct Probe {
  // Null once the probe has been moved from; otherwise the Answer must outlive the probe, since
  // the destructor still writes to it.
  Answer* answer;
  explicit Probe(Answer* a) noexcept : answer(a) {}
  // Clears the source, so temporaries left behind by moves are not counted. However often the
  // callable is moved on its way into the runtime's record, destroyed rises by one in total.
  Probe(Probe&& other) noexcept : answer(std::exchange(other.answer, nullptr)) {}
  // With a move constructor declared, copying is ruled out as well, so at most one live probe
  // points at an Answer through this chain of moves.
  Probe& operator=(Probe&&) = delete;
  ~Probe() {
    if (answer != nullptr) ++answer->destroyed;
  }
  void operator()(std::uint32_t code) noexcept {
    // Code and thread are stored before the count and the promise, so whoever wakes up on done
    // sees both values.
    answer->code = code;
    answer->thread = std::this_thread::get_id();
    // fetch_add returns the old count, so the promise is set on the first call alone. A second
    // set_value() would throw inside this noexcept function and end the process, whereas now a
    // double completion shows up as calls == 2.
    if (answer->calls.fetch_add(1) == 0) answer->done.set_value();
  }
};

// Delivers one request to a wrapper's service function the way the runtime
// does; returns whether the completion had been taken over.
bool Deliver(ServiceBase::ServiceFuncWrapper& wrapper, const void* req, void* rsp, Answer& answer,
             const kelvo_rpc_context_base_t* ctx = nullptr) {
  // Lives on this stack frame. A service function that answers later has to move the callable out
  // before returning, and req, rsp and answer must outlive that later answer.
  StatusCallback callback{Probe(&answer)};
  wrapper.service_func(ctx, req, rsp, callback.Base());
  // Empty after the call means that the wrapper moved the callback out, whether or not it has been
  // invoked yet.
  return callback.Empty();
}

// ---------------------------------------------------------------- 1002

template <class Service>
void ExpectNodeServiceUnimplemented() {
  Service service;
  // Stops this helper before the fixed indexes 0 and 1 are used below.
  ASSERT_EQ(service.func_wrappers.size(), 2u);
  SmActionRequest action;
  SmFallbackRequest fallback;
  CommonResponse rsp;
  // A non-default state makes the comparison meaningful: a default method that cleared or filled
  // the response would change the serialized bytes.
  rsp.set_state(pontix::protocol::CommonState_RUNNING);
  const std::string before = rsp.SerializeAsString();
  // Both requests are cast to const void* so that the two pairs have one type and fit in one list.
  // The cast also drops type checking, so each wrapper must be paired with its own request type:
  // index 0 with the action, index 1 with the fallback.
  for (auto& [wrapper, req] : {std::pair{&service.func_wrappers[0], static_cast<const void*>(&action)},
                               std::pair{&service.func_wrappers[1], static_cast<const void*>(&fallback)}}) {
    SCOPED_TRACE(wrapper->func_name);
    Answer answer;
    EXPECT_TRUE(Deliver(*wrapper, req, &rsp, answer));
    // Answered before the service function returned.
    EXPECT_EQ(answer.calls.load(), 1);
    EXPECT_EQ(answer.code.load(), 1002u);
    EXPECT_EQ(rsp.SerializeAsString(), before);
  }
}

template <class Service>
void ExpectServiceUnimplemented() {
  Service service;
  ASSERT_EQ(service.func_wrappers.size(), 5u);
  for (auto& wrapper : service.func_wrappers) {
    SCOPED_TRACE(wrapper.func_name);
    // The five methods take different message types, so each message is made by the wrapper's own
    // type support instead of being named here. This also exercises the create and destroy entries
    // with their impl pointer.
    void* req = wrapper.req_type_support->create(wrapper.req_type_support->impl);
    void* rsp = wrapper.rsp_type_support->create(wrapper.rsp_type_support->impl);
    Answer answer;
    // The checks from here on are EXPECT, not ASSERT, so a failure still reaches the two destroy
    // calls.
    EXPECT_TRUE(Deliver(wrapper, req, rsp, answer));
    EXPECT_EQ(answer.calls.load(), 1);
    EXPECT_EQ(answer.code.load(), 1002u);
    // The messages may be released here because the answer is expected to have arrived before the
    // service function returned.
    wrapper.req_type_support->destroy(wrapper.req_type_support->impl, req);
    wrapper.rsp_type_support->destroy(wrapper.rsp_type_support->impl, rsp);
  }
}

TEST(GeneratedService, MethodsNotOverriddenAnswer1002BeforeTheServiceFunctionReturns) {
  ExpectNodeServiceUnimplemented<pontix::protocol::SmNodeServiceSyncService>();
  ExpectNodeServiceUnimplemented<pontix::protocol::SmNodeServiceAsyncService>();
  ExpectNodeServiceUnimplemented<pontix::protocol::SmNodeServiceCoService>();
  ExpectServiceUnimplemented<pontix::protocol::SmServiceSyncService>();
  ExpectServiceUnimplemented<pontix::protocol::SmServiceAsyncService>();
  ExpectServiceUnimplemented<pontix::protocol::SmServiceCoService>();
}

TEST(GeneratedService, DefaultAsyncMethodWithEmptyCallbackThrows) {
  pontix::protocol::SmNodeServiceAsyncService service;
  SmActionRequest req;
  CommonResponse rsp;
  // Calls the method directly, not through its wrapper. Invoking an empty std::function throws
  // std::bad_function_call, and here nothing stands between the method and the caller to catch it.
  EXPECT_THROW(service.ExecuteAction(nullptr, req, rsp, std::function<void(Status)>()), std::bad_function_call);
}

TEST(GeneratedService, AbsentCompletionIsNeverInvokedButTheMethodRuns) {
  struct Counting : pontix::protocol::SmNodeServiceSyncService {
    Status ExecuteAction(ContextRef, const SmActionRequest&, CommonResponse&) override {
      ++runs;
      return Status(0);
    }
    int runs = 0;
  } service;
  SmActionRequest req;
  CommonResponse rsp;
  // The last argument is the completion: with null there is nobody to tell, yet the request is
  // still handled and its Status has nowhere to go.
  service.func_wrappers[0].service_func(nullptr, &req, &rsp, nullptr);
  EXPECT_EQ(service.runs, 1);
}

// ---------------------------------------------------------------- registration

TEST(RegisterService, NullHandleIsReportedBeforeNullService) {
  FakeRpcHandle fake;
  pontix::protocol::SmNodeServiceSyncService service;
  try {
    // Both the handle and the service are null here, so the message reveals which of the two is
    // checked first.
    kelvo::rpc::RpcHandleRef().RegisterService(nullptr);
    FAIL() << "no exception";
  } catch (const KelvoException& e) {
    EXPECT_STREQ(e.what(), "Reference is null.");
  }
  try {
    fake.Ref().RegisterService(nullptr);
    FAIL() << "no exception";
  } catch (const KelvoException& e) {
    EXPECT_STREQ(e.what(), "Service pointer is null.");
  }
  // A valid service does not help a null handle; the call throws all the same.
  EXPECT_THROW(kelvo::rpc::RpcHandleRef().RegisterService(&service), KelvoException);
  EXPECT_TRUE(fake.services.empty());
}

TEST(RegisterService, RegistersEveryWrapperInOrderUnderTheCurrentNameDespiteRefusals) {
  FakeRpcHandle fake;
  // ActivateRobot is the third of five methods, so two more registrations must follow the refused
  // one for the count of five to hold.
  fake.refuse = {"pb:/robot/ActivateRobot"};
  pontix::protocol::SmServiceCoService service;
  // Changed after construction, when the wrappers already exist. The prefix is therefore taken at
  // registration, giving names such as "pb:/robot/CheckRobotConnectable".
  service.service_name = "robot";

  fake.Ref().RegisterService(&service);

  ASSERT_EQ(fake.services.size(), 5u);
  const char* names[] = {"CheckRobotConnectable", "SetRobotConnectable", "ActivateRobot", "CheckRobotActive",
                         "DeactivateRobot"};
  for (size_t i = 0; i < 5; ++i) {
    const auto& got = fake.services[i];
    const auto& wrapper = service.func_wrappers[i];
    EXPECT_EQ(got.name, std::string("pb:/robot/") + names[i]);
    EXPECT_EQ(got.custom_type_support, nullptr);
    // Compares addresses: the runtime must receive the very type support that the wrapper holds,
    // not an equal one.
    EXPECT_EQ(got.req_type_support, wrapper.req_type_support);
    EXPECT_EQ(got.rsp_type_support, wrapper.rsp_type_support);
    // The runtime gets the wrapper's own record, which the service keeps.
    EXPECT_EQ(got.service_func, service.func_wrappers[i].service_func.Base());
  }
}

TEST(RegisterService, ServiceWithoutWrappersRegistersNothing) {
  FakeRpcHandle fake;
  ServiceBase empty("pb", "nothing");
  fake.Ref().RegisterService(&empty);
  EXPECT_TRUE(fake.services.empty());
}

TEST(RegisterClientFunc, StopsAtTheFirstRefusal) {
  FakeRpcHandle fake;
  fake.refuse = {"pb:/pontix.protocol.SmNodeService/ExecuteAction"};
  EXPECT_FALSE(pontix::protocol::RegisterSmNodeServiceClientFunc(fake.Ref()));
  // The refused attempt is itself recorded, so one entry means that ExecuteFallback was not tried.
  // Service registration differs: it carries on after a refusal.
  ASSERT_EQ(fake.clients.size(), 1u);
  EXPECT_EQ(fake.clients[0].name, "pb:/pontix.protocol.SmNodeService/ExecuteAction");

  FakeRpcHandle third;
  third.refuse = {"pb:/s/ActivateRobot"};
  EXPECT_FALSE(pontix::protocol::RegisterSmServiceClientFunc(third.Ref(), "s"));
  // Two accepted names plus the refused third one; the remaining two are not attempted.
  EXPECT_EQ(third.clients.size(), 3u);
}

TEST(RegisterClientFunc, OneArgumentFormRegistersWhatTheDefaultNameDoes) {
  FakeRpcHandle implicit_name;
  FakeRpcHandle explicit_name;
  EXPECT_TRUE(pontix::protocol::RegisterSmServiceClientFunc(implicit_name.Ref()));
  EXPECT_TRUE(pontix::protocol::RegisterSmServiceClientFunc(explicit_name.Ref(), "pontix.protocol.SmService"));
  ASSERT_EQ(implicit_name.clients.size(), 5u);
  ASSERT_EQ(explicit_name.clients.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(implicit_name.clients[i].name, explicit_name.clients[i].name);
    EXPECT_EQ(implicit_name.clients[i].req_type_support, explicit_name.clients[i].req_type_support);
    EXPECT_EQ(implicit_name.clients[i].rsp_type_support, explicit_name.clients[i].rsp_type_support);
    EXPECT_EQ(implicit_name.clients[i].custom_type_support, nullptr);
  }
  // Pins one entry to literal values, because the loop above would also pass if both forms
  // registered the same wrong thing. Index 3 is the one method here that pairs CommonRequest with
  // CheckRobotActiveRsp.
  EXPECT_EQ(implicit_name.clients[3].name, "pb:/pontix.protocol.SmService/CheckRobotActive");
  EXPECT_EQ(implicit_name.clients[3].rsp_type_support,
            kelvo::GetProtobufMessageTypeSupport<pontix::protocol::CheckRobotActiveRsp>());
}

TEST(RegisterClientFunc, NullHandleThrows) {
  EXPECT_THROW(pontix::protocol::RegisterSmNodeServiceClientFunc(kelvo::rpc::RpcHandleRef()), KelvoException);
}

// ---------------------------------------------------------------- Co

// ExecuteAction waits for the gate its request names ("first" or "second")
// and answers with a code that identifies the request.
class GatedCoService : public pontix::protocol::SmNodeServiceCoService {
 public:
  // The coroutine keeps references to req and rsp and uses both after it resumes, so the caller
  // must keep the two messages alive until the answer arrives.
  unifex::task<Status> ExecuteAction(ContextRef, const SmActionRequest& req, CommonResponse& rsp) override {
    // A parameter other than "first" selects the second gate. If the gate is already set, the wait
    // completes without holding the method back.
    co_await (req.action().parameter() == "first" ? first : second).async_wait();
    rsp.set_state(pontix::protocol::CommonState_SUCCESS);
    co_return Status(req.action().parameter() == "first" ? 11 : 22);
  }
  // The co_return after the throw is not reached, but it makes this function a coroutine. The
  // exception is therefore raised when the task is awaited, not when the method is called.
  unifex::task<Status> ExecuteFallback(ContextRef, const SmFallbackRequest&, CommonResponse&) override {
    throw std::runtime_error("handler fault");
    co_return Status(0);
  }

  // Both gates start unset and, once set, stay open for later requests until they are reset.
  unifex::async_manual_reset_event first;
  unifex::async_manual_reset_event second;
};

SmActionRequest Named(const char* parameter) {
  SmActionRequest req;
  req.mutable_action()->set_parameter(parameter);
  return req;
}

TEST(CoService, MethodResumedOnAnotherThreadAnswersOnceOnThatThread) {
  GatedCoService service;
  SmActionRequest req = Named("first");
  CommonResponse rsp;
  Answer answer;
  // True while calls is still 0: the completion has been taken over by a method that is suspended
  // at its gate.
  EXPECT_TRUE(Deliver(service.func_wrappers[0], &req, &rsp, answer));
  EXPECT_EQ(answer.calls.load(), 0);

  std::thread::id setter;
  std::thread t([&] {
    // Recorded before set(), which may run the rest of the method, including the completion, on
    // this thread. The join below makes the value readable by the test.
    setter = std::this_thread::get_id();
    service.first.set();
  });
  t.join();
  answer.done.get_future().wait();
  EXPECT_EQ(answer.calls.load(), 1);
  EXPECT_EQ(answer.code.load(), 11u);
  EXPECT_EQ(answer.thread, setter);
  // The callable is released after it has been invoked, and only once.
  EXPECT_EQ(answer.destroyed.load(), 1);
  EXPECT_EQ(rsp.state(), pontix::protocol::CommonState_SUCCESS);
}

TEST(CoService, ConcurrentRequestsEachCompleteTheirOwnCallbackOnce) {
  GatedCoService service;
  SmActionRequest req1 = Named("first");
  SmActionRequest req2 = Named("second");
  CommonResponse rsp1;
  CommonResponse rsp2;
  Answer answer1;
  Answer answer2;
  // Two threads enter the same wrapper of one service at once, while request, response and answer
  // are separate for each. The returned flag is not needed here.
  std::thread d1([&] { Deliver(service.func_wrappers[0], &req1, &rsp1, answer1); });
  std::thread d2([&] { Deliver(service.func_wrappers[0], &req2, &rsp2, answer2); });
  d1.join();
  d2.join();
  // Joining d1 and d2 only shows that both service functions have returned; the methods are still
  // waiting at their gates.
  EXPECT_EQ(answer1.calls.load() + answer2.calls.load(), 0);

  // The gates are opened from two further threads in no fixed order. Codes 11 and 22 then prove
  // that neither request completed the other's callback.
  std::thread s2([&] { service.second.set(); });
  std::thread s1([&] { service.first.set(); });
  s1.join();
  s2.join();
  answer1.done.get_future().wait();
  answer2.done.get_future().wait();
  EXPECT_EQ(answer1.calls.load(), 1);
  EXPECT_EQ(answer2.calls.load(), 1);
  EXPECT_EQ(answer1.code.load(), 11u);
  EXPECT_EQ(answer2.code.load(), 22u);
}

TEST(CoService, FailuresAreAnsweredAndStayOutOfTheRuntime) {
  GatedCoService service;
  SmFallbackRequest req;
  CommonResponse rsp;
  {
    SCOPED_TRACE("method throws");
    Answer answer;
    // Had the exception escaped the service function, it would propagate out of Deliver and fail
    // the test here.
    Deliver(service.func_wrappers[1], &req, &rsp, answer);
    EXPECT_EQ(answer.calls.load(), 1);
    EXPECT_EQ(answer.code.load(), kelvo::rpc::kHandlerFailedCode);
  }
  {
    SCOPED_TRACE("empty filter chain");
    // Leaves the request without a chain to run through. It must still get exactly one answer,
    // with the same code as a method that throws.
    service.filter_manager.chain = nullptr;
    Answer answer;
    Deliver(service.func_wrappers[1], &req, &rsp, answer);
    EXPECT_EQ(answer.calls.load(), 1);
    EXPECT_EQ(answer.code.load(), kelvo::rpc::kHandlerFailedCode);
  }
}

TEST(CoService, FilterWrapsTheMethod) {
  GatedCoService service;
  std::vector<std::string> order;
  // The lambda is itself a coroutine, and its capture lives in the stored closure, not in the
  // coroutine frame. The chain must therefore not be replaced while a request is running through
  // it.
  service.filter_manager.chain = [&order](ContextRef ctx, const void* req, void* rsp,
                                          const kelvo::rpc::CoFilterManager::Next& next) -> unifex::task<Status> {
    order.push_back("before");
    // Awaiting next runs the method, so code above this line acts on the way in and code below
    // acts on the way out, with the Status at hand.
    Status status = co_await next(ctx, req, rsp);
    order.push_back("after " + std::to_string(status.Code()));
    co_return status;
  };
  // Opened in advance so that the request finishes inside Deliver and the results can be read
  // without waiting.
  service.first.set();
  SmActionRequest req = Named("first");
  CommonResponse rsp;
  Answer answer;
  Deliver(service.func_wrappers[0], &req, &rsp, answer);
  EXPECT_EQ(answer.code.load(), 11u);
  EXPECT_EQ(order, (std::vector<std::string>{"before", "after 11"}));
}

// ---------------------------------------------------------------- Async / Sync

class StoringAsyncService : public pontix::protocol::SmNodeServiceAsyncService {
 public:
  // Returns without answering; the request stays open for as long as the callback, or a copy of
  // it, is held.
  void ExecuteAction(ContextRef, const SmActionRequest&, CommonResponse& rsp,
                     std::function<void(Status)>&& callback) override {
    rsp.set_state(pontix::protocol::CommonState_PENDING);
    // There is room for one callback: a second request would replace the first, and if no other
    // copy exists, its completion would be destroyed uninvoked.
    stored = std::move(callback);
  }
  void ExecuteFallback(ContextRef, const SmFallbackRequest&, CommonResponse&,
                       std::function<void(Status)>&& callback) override {
    // Answers before throwing, so the error handling around the method meets a request that is
    // already completed.
    callback(Status(5));
    throw std::runtime_error("after answering");
  }
  std::function<void(Status)> stored;
};

TEST(AsyncService, StoredCallbackCompletesTheRequestLaterFromAnyThread) {
  StoringAsyncService service;
  SmActionRequest req;
  CommonResponse rsp;
  Answer answer;
  EXPECT_TRUE(Deliver(service.func_wrappers[0], &req, &rsp, answer));
  EXPECT_EQ(answer.calls.load(), 0);
  ASSERT_TRUE(service.stored);

  // The thread gets a copy of the std::function. Probe cannot be copied, so both copies must share
  // one completion; invoking either one answers the request.
  std::thread t([copy = service.stored] { copy(Status(0)); });
  t.join();
  EXPECT_EQ(answer.calls.load(), 1);
  EXPECT_EQ(answer.code.load(), 0u);
  EXPECT_EQ(answer.destroyed.load(), 0);  // a copy is still stored
  // Releases the last copy, and with it the shared completion: destroyed goes from 0 to 1.
  service.stored = nullptr;
  EXPECT_EQ(answer.destroyed.load(), 1);
}

TEST(AsyncService, DroppingTheStoredCallbackDestroysTheCompletionUninvoked) {
  StoringAsyncService service;
  SmActionRequest req;
  CommonResponse rsp;
  Answer answer;
  Deliver(service.func_wrappers[0], &req, &rsp, answer);
  service.stored = nullptr;
  // Dropping the callback produces no automatic answer, so a method that loses it leaves the
  // caller without a reply.
  EXPECT_EQ(answer.calls.load(), 0);
  EXPECT_EQ(answer.destroyed.load(), 1);
}

TEST(AsyncService, MethodThatThrowsAfterAnsweringStaysOutOfTheRuntime) {
  StoringAsyncService service;
  SmFallbackRequest req;
  CommonResponse rsp;
  Answer answer;
  Deliver(service.func_wrappers[1], &req, &rsp, answer);
  EXPECT_EQ(answer.calls.load(), 1);
  // The method's own code 5 stands; the later exception adds no second answer and does not turn it
  // into kHandlerFailedCode.
  EXPECT_EQ(answer.code.load(), 5u);
}

TEST(SyncService, MethodThatThrowsIsAnsweredAsFailed) {
  // ExecuteAction is not a coroutine here, so the exception leaves the call itself and has to be
  // turned into an answer by the wrapper around it.
  struct Throwing : pontix::protocol::SmNodeServiceSyncService {
    Status ExecuteAction(ContextRef, const SmActionRequest&, CommonResponse&) override {
      throw std::runtime_error("handler fault");
    }
  } service;
  SmActionRequest req;
  CommonResponse rsp;
  Answer answer;
  Deliver(service.func_wrappers[0], &req, &rsp, answer);
  EXPECT_EQ(answer.calls.load(), 1);
  EXPECT_EQ(answer.code.load(), kelvo::rpc::kHandlerFailedCode);
}

// ---------------------------------------------------------------- loopback

class NodeCoService : public pontix::protocol::SmNodeServiceCoService {
 public:
  // ExecuteFallback is deliberately left at its default in both loopback services, which is where
  // the 1002 expected below comes from.
  unifex::task<Status> ExecuteAction(ContextRef, const SmActionRequest&, CommonResponse& rsp) override {
    rsp.set_state(pontix::protocol::CommonState_SUCCESS);
    co_return Status(0);
  }
};

class NodeAsyncService : public pontix::protocol::SmNodeServiceAsyncService {
 public:
  void ExecuteAction(ContextRef, const SmActionRequest&, CommonResponse& rsp,
                     std::function<void(Status)>&& callback) override {
    // Written before the thread starts, so the response is complete by the time the answer is
    // given.
    rsp.set_state(pontix::protocol::CommonState_SUCCESS);
    // Answer from a thread of our own, after the service function returned.
    worker = std::thread([cb = std::move(callback)] { cb(Status(0)); });
  }
  ~NodeAsyncService() override {
    // Destroying a joinable std::thread terminates the process. The check covers an instance whose
    // ExecuteAction never ran.
    if (worker.joinable()) worker.join();
  }
  // Serves one ExecuteAction per instance: assigning a new thread while this one is still joinable
  // would terminate the process.
  std::thread worker;
};

template <class Service>
void ExpectServedThroughLoopback(kelvo::loopback::DeliveryMode mode) {
  kelvo::loopback::RuntimeOptions options;
  options.delivery = mode;
  // Declared before the service, so it is destroyed after it.
  kelvo::loopback::Runtime runtime(options);
  kelvo::rpc::RpcHandleRef handle(runtime.Rpc().Record());
  Service service;
  handle.RegisterService(&service);
  ASSERT_TRUE(pontix::protocol::RegisterSmNodeServiceClientFunc(handle));

  pontix::protocol::SmNodeServiceCoProxy proxy(handle);
  SmActionRequest req;
  CommonResponse rsp;
  // sync_wait yields an optional, so this comparison also fails if the task was cancelled and
  // produced no Status.
  EXPECT_EQ(unifex::sync_wait(proxy.ExecuteAction(nullptr, req, rsp)), Status(0));
  EXPECT_EQ(rsp.state(), pontix::protocol::CommonState_SUCCESS);
  SmFallbackRequest fallback;
  EXPECT_EQ(unifex::sync_wait(proxy.ExecuteFallback(nullptr, fallback, rsp)), Status(1002));
  // Explicit, because at the end of the scope the service would be destroyed first, while the
  // runtime it is registered with was still up.
  runtime.Shutdown();
}

TEST(ServedThroughLoopback, EveryServiceFlavourInBothDeliveryModes) {
  // Each combination gets a fresh runtime and service, so no registration or worker thread carries
  // over from one run to the next.
  for (auto mode : {kelvo::loopback::DeliveryMode::kAsync, kelvo::loopback::DeliveryMode::kSync}) {
    SCOPED_TRACE(mode == kelvo::loopback::DeliveryMode::kSync ? "sync delivery" : "async delivery");
    ExpectServedThroughLoopback<NodeCoService>(mode);
    ExpectServedThroughLoopback<NodeAsyncService>(mode);
  }
}

}  // namespace
