#pragma once

// Two modules on one loopback runtime, each with its own core context, as
// two processes would be: "node" serves, "caller" calls.

#include <string>

#include "kelvo/rpc/status.h"
#include "kelvoe/core/context/op_cli.h"
#include "kelvoe/core/context/op_srv.h"
#include "kelvoe/core/res.h"
#include "kelvoe/host/host.h"
#include "pontix/protocol/sm/sm_service.kelvoe.h"

namespace kelvoe::test {

struct TwoModules {
  // Declared first: the wrapper outlives every request the runtime delivers.
  pontix::protocol::res::SmNodeService service;
  host::Host host;
  host::Module& node;
  host::Module& caller;

  TwoModules() : node(host.AddModule("node")), caller(host.AddModule("caller")) {}
  ~TwoModules() { host.Shutdown(); }
};

// One call through a client record of `module`, from a thread working for it.
template <class Req, class Rsp>
kelvo::rpc::Status CallFrom(const host::Module& module, const res::Service<Req, Rsp>& handle, const Req& req,
                            Rsp& rsp) {
  auto scope = module.Enter();
  return ctx::Call(handle, req, rsp).Sync();
}

}  // namespace kelvoe::test
