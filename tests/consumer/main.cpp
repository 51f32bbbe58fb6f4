// A module with its state context on the loopback host; its state-switch
// function is called through the generated SmService proxy, whose service
// name is set to the prefix the module's functions are served under.
#include <cstdio>
#include <optional>
#include <string>

#include "kelvo/rpc/full_func_name.h"
#include "kelvo/rpc/rpc_handle_ref.h"
#include "kelvoe/host/host.h"
#include "kelvoe/sm/context.h"
#include "pontix/protocol/sm/sm_internal.pb.h"
#include "pontix/protocol/sm/sm_service.kelvo.h"
#include "pontix/protocol/sm/sm_service.kelvoe.h"

namespace {

// Returns 1 so that main can print the reason and set the exit code in one statement.
int Fail(char const* what) {
  std::fprintf(stderr, "consumer: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  using pontix::protocol::SmAction;
  using pontix::protocol::SmOpStatus;

  kelvoe::host::Host host;
  kelvoe::host::Module& module = host.AddModule("arm");
  // Left empty at first, because the state context has to be built inside the module's scope, yet
  // is used after that scope has ended.
  std::optional<kelvoe::sm::Context> context;
  {
    auto scope = module.Enter();
    context.emplace("arm");
  }
  std::string requested;
  // The hook writes to a local of main by reference. Its code 0 and its text "arm up" are what the
  // reply is compared with below.
  context->SetOnActivate([&requested](kelvoe::sm::Transition const& t) {
    requested = t.next_state;
    return kelvoe::sm::OpStatus{0, "arm up"};
  });

  pontix::protocol::SmServiceSyncProxy proxy(kelvo::rpc::RpcHandleRef(host.Runtime().Rpc().Record()),
                                             "_/kelvoe/sm/rpc/module_state_switch");
  SmAction action;
  action.set_type(SmAction::Type_ACTIVATE);
  action.set_previous_state("INACTIVE");
  action.set_next_state("ACTIVE");
  SmOpStatus reply;
  kelvo::rpc::Status const status =
      proxy.Invoke(kelvo::rpc::GetFullFuncName(proxy.rpc_type, proxy.service_name, "arm"), nullptr, action, reply);
  // Shut down before the results are looked at, so that every return below leaves with the host
  // already stopped.
  host.Shutdown();

  // The status covers the call itself; what the hook answered is in the reply, which is checked
  // only once the call succeeded.
  if (!status.OK()) {
    std::fprintf(stderr, "consumer: the call failed with status %u\n", static_cast<unsigned>(status.Code()));
    return 1;
  }
  if (!reply.has_value() || reply.code() != 0 || reply.message() != "arm up") return Fail("unexpected reply");
  if (requested != "ACTIVE") return Fail("the hook did not see the request");
  std::printf("consumer: module \"arm\" answered \"%s\"\n", reply.message().c_str());
  return 0;
}
