#include "wrapper_emitter.h"

#include <map>
#include <memory>
#include <string>

#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include "names.h"
#include "stub_emitter.h"

namespace kelvo::codegen {

namespace {

namespace pb = google::protobuf;
using Vars = std::map<std::string, std::string>;

Vars ServiceVars(const pb::ServiceDescriptor* service) {
  return {
      {"name", service->name()},
      {"full_name", service->full_name()},
      {"ns", PackageNamespace(service->file()).empty() ? "" : "::" + PackageNamespace(service->file())},
      {"count", std::to_string(service->method_count())},
  };
}

Vars MethodVars(const pb::ServiceDescriptor* service, const pb::MethodDescriptor* method) {
  Vars v = ServiceVars(service);
  v["method"] = method->name();
  v["field"] = SnakeCase(method->name());
  v["Req"] = QualifiedClassName(method->input_type());
  v["Rsp"] = QualifiedClassName(method->output_type());
  return v;
}

void OpenNamespace(pb::io::Printer& p, const pb::FileDescriptor* file) {
  std::string ns = PackageNamespace(file);
  if (!ns.empty()) p.Print("namespace $ns$ {\n\n", "ns", ns);
}

void CloseNamespace(pb::io::Printer& p, const pb::FileDescriptor* file) {
  std::string ns = PackageNamespace(file);
  if (!ns.empty()) p.Print("}  // namespace $ns$\n", "ns", ns);
}

void PrintHandleFields(pb::io::Printer& p, const pb::ServiceDescriptor* service) {
  for (int m = 0; m < service->method_count(); ++m) {
    p.Print(MethodVars(service, service->method(m)), "  ::kelvoe::res::Service<$Req$, $Rsp$> $field$;\n");
  }
}

// ---------------------------------------------------------------- header

void DeclareWrappers(pb::io::Printer& p, const pb::ServiceDescriptor* service) {
  const Vars v = ServiceVars(service);
  p.Print(v,
          "// Serves $full_name$ through a core context: Init makes one server record\n"
          "// per method and registers the implementation with the runtime; serve one\n"
          "// handler on each handle afterwards. The implementation keeps copies of\n"
          "// the handles and is shared with the functions the runtime takes over, so\n"
          "// this object may go while the runtime still delivers requests: they\n"
          "// reach the handlers served on the records, which must not rely on it.\n"
          "struct $name$ {\n");
  PrintHandleFields(p, service);
  p.Print(v,
          "  std::shared_ptr<$ns$::$name$KelvoeImpl> impl;\n\n"
          "  $name$() = default;\n"
          "  $name$(const $name$&) = delete;\n"
          "  $name$& operator=(const $name$&) = delete;\n\n"
          "  // Binds the service under `name` (empty: \"$full_name$\") to `ctx`.\n"
          "  // Call it once, during the module's initialisation; it takes no lock.\n"
          "  // Throws KelvoException \"Reference is null.\" for an empty `ctx`, and\n"
          "  // without a runtime core or RPC handle (the records made so far stay).\n"
          "  void Init(std::shared_ptr<::kelvoe::core::Context> const& ctx, std::string name);\n\n"
          "  // The function names Init gives the records under `name`, in schema order.\n"
          "  static std::vector<std::string> GetMethodNames(std::string name);\n"
          "};\n\n");

  p.Print(v,
          "// Calls a remote $full_name$ through client records of a core context:\n"
          "// await kelvoe::ctx::Call with a handle. The records and the proxy they\n"
          "// share belong to the context, so copies of the handles outlive this object.\n"
          "struct $name$Proxy {\n");
  PrintHandleFields(p, service);
  p.Print(v,
          "\n"
          "  // Binds the remote service under `name` (empty: \"$full_name$\") to\n"
          "  // `ctx`. Each call makes a new set of records and registers the client\n"
          "  // functions again; a refused registration shows only as the status of a\n"
          "  // later call. Throws KelvoException \"Reference is null.\" for an empty\n"
          "  // `ctx`, and without a runtime core or RPC handle, before anything is made.\n"
          "  void Init(std::shared_ptr<::kelvoe::core::Context> const& ctx, std::string name);\n\n"
          "  // The same names as res::$name$::GetMethodNames.\n"
          "  static std::vector<std::string> GetMethodNames(std::string name);\n"
          "};\n\n");
}

void DeclareImpl(pb::io::Printer& p, const pb::ServiceDescriptor* service) {
  const Vars v = ServiceVars(service);
  p.Print(v,
          "// The coroutine service that res::$name$ registers: each method hands its\n"
          "// request to the handler served on its copy of the owner's handle (1002\n"
          "// while none is served), or answers 1003 once the core context is gone.\n"
          "// Methods run on the runtime's delivering thread, concurrently for\n"
          "// concurrent requests, and hold the context until the handler has finished.\n"
          "class $name$KelvoeImpl : public $name$CoService {\n"
          " public:\n"
          "  ~$name$KelvoeImpl() override;\n\n");
  for (int m = 0; m < service->method_count(); ++m) {
    p.Print(MethodVars(service, service->method(m)),
            "  ::unifex::task<::kelvo::rpc::Status> $method$(::kelvo::rpc::ContextRef rpc_ctx, const $Req$& req,\n"
            "      $Rsp$& rsp) override;\n");
  }
  p.Print(v,
          "\n"
          "  // Weak: a registered service never keeps its module alive.\n"
          "  std::weak_ptr<::kelvoe::core::Context> ctx;\n"
          "  // The wrapper whose Init made this; not owning, and not read by requests.\n"
          "  res::$name$* owner = nullptr;\n"
          "  // The owner's handles as Init made them; what requests read.\n");
  PrintHandleFields(p, service);
  p.Print("};\n\n");
}

void WriteHeader(pb::io::Printer& p, const pb::FileDescriptor* file) {
  p.Print(
      "// Generated by kelvoe-protoc-gen from $file$. Do not edit.\n"
      "#pragma once\n\n"
      "#include <memory>\n"
      "#include <string>\n"
      "#include <vector>\n\n"
      "#include <unifex/task.hpp>\n\n"
      "#include \"$stem$$stubs$.h\"\n"
      "#include \"kelvoe/core/context.h\"\n"
      "#include \"kelvoe/core/res.h\"\n\n",
      "file", file->name(), "stem", FileStem(file), "stubs", StubEmitter::kSuffix);
  OpenNamespace(p, file);
  for (int s = 0; s < file->service_count(); ++s) {
    p.Print("class $name$KelvoeImpl;\n", "name", file->service(s)->name());
  }
  p.Print("\nnamespace res {\n\n");
  for (int s = 0; s < file->service_count(); ++s) {
    DeclareWrappers(p, file->service(s));
  }
  p.Print("}  // namespace res\n\n");
  for (int s = 0; s < file->service_count(); ++s) {
    DeclareImpl(p, file->service(s));
  }
  CloseNamespace(p, file);
}

// ---------------------------------------------------------------- source

void WriteHelpers(pb::io::Printer& p) {
  p.Print(
      "namespace {\n\n"
      "using ::kelvo::rpc::ContextRef;\n"
      "using ::kelvo::rpc::Status;\n\n"
      "std::string FunctionName(std::string_view service_name, std::string_view suffix) {\n"
      "  std::string name;\n"
      "  name.reserve(4 + service_name.size() + suffix.size());\n"
      "  name.append(\"pb:/\").append(service_name).append(suffix);\n"
      "  return name;\n"
      "}\n\n"
      "// The call function of a client record. The frame holds its own reference\n"
      "// to the proxy, so the proxy lives until the call has completed.\n"
      "template <auto Method, class Proxy, class Req, class Rsp>\n"
      "::unifex::task<Status> CallProxy(std::shared_ptr<Proxy> proxy, ContextRef ctx, const Req& req, Rsp& rsp) {\n"
      "  co_return co_await ((*proxy).*Method)(ctx, req, rsp);\n"
      "}\n\n"
      "}  // namespace\n\n");
}

void DefineServer(pb::io::Printer& p, const pb::ServiceDescriptor* service) {
  const Vars v = ServiceVars(service);
  p.Print(v,
          "void res::$name$::Init(std::shared_ptr<::kelvoe::core::Context> const& ctx, std::string name) {\n"
          "  if (!ctx) ::kelvo::detail::ThrowNullReference();\n"
          "  // A second implementation would leave the runtime calling the first one\n"
          "  // after it is freed.\n"
          "  if (impl) ctx->raise().Error(\"Init of service [{}] called twice.\", impl->service_name);\n"
          "  std::weak_ptr<::kelvoe::core::Context> weak = ctx->weak_from_this();\n"
          "  impl = std::make_shared<$name$KelvoeImpl>();\n"
          "  impl->ctx = std::move(weak);\n"
          "  impl->owner = this;\n"
          "  if (name.empty()) {\n"
          "    name = \"$full_name$\";\n"
          "  } else {\n"
          "    impl->service_name = name;\n"
          "  }\n");
  for (int m = 0; m < service->method_count(); ++m) {
    p.Print(MethodVars(service, service->method(m)),
            "  $field$ = ctx->srv().Init<$Req$, $Rsp$>(FunctionName(name, \"/$method$\"));\n"
            "  impl->$field$ = $field$;\n");
  }
  p.Print(v,
          "  // Last, so that no request reaches the implementation before every\n"
          "  // handle is in place. Shared with the runtime, which may deliver to it\n"
          "  // after this wrapper is gone.\n"
          "  const ::kelvo::CoreRef core = ::kelvoe::core::Context::GetRawRef(*ctx);\n"
          "  if (!core) ::kelvo::detail::ThrowNullReference();\n"
          "  ::kelvo::rpc::RegisterSharedService(core.GetRpcHandle(), impl);\n"
          "}\n\n"
          "std::vector<std::string> res::$name$::GetMethodNames(std::string name) {\n"
          "  if (name.empty()) name = \"$full_name$\";\n"
          "  std::vector<std::string> names;\n"
          "  names.reserve($count$);\n");
  for (int m = 0; m < service->method_count(); ++m) {
    p.Print(MethodVars(service, service->method(m)), "  names.push_back(FunctionName(name, \"/$method$\"));\n");
  }
  p.Print("  return names;\n}\n\n");

  p.Print(v, "$name$KelvoeImpl::~$name$KelvoeImpl() = default;\n\n");
  for (int m = 0; m < service->method_count(); ++m) {
    p.Print(MethodVars(service, service->method(m)),
            "::unifex::task<Status> $name$KelvoeImpl::$method$(ContextRef rpc_ctx, const $Req$& req, $Rsp$& rsp) {\n"
            "  // Held until the handler has finished.\n"
            "  const std::shared_ptr<::kelvoe::core::Context> core = ctx.lock();\n"
            "  if (!core) co_return Status(Status::kContextGone);\n"
            "  co_return co_await core->srv().Dispatch<$Req$, $Rsp$>($field$, rpc_ctx, req, rsp);\n"
            "}\n\n");
  }
}

void DefineClient(pb::io::Printer& p, const pb::ServiceDescriptor* service) {
  const Vars v = ServiceVars(service);
  p.Print(v,
          "void res::$name$Proxy::Init(std::shared_ptr<::kelvoe::core::Context> const& ctx, std::string name) {\n"
          "  if (!ctx) ::kelvo::detail::ThrowNullReference();\n"
          "  const ::kelvo::CoreRef core = ::kelvoe::core::Context::GetRawRef(*ctx);\n"
          "  if (!core) ::kelvo::detail::ThrowNullReference();\n"
          "  const ::kelvo::rpc::RpcHandleRef handle = core.GetRpcHandle();\n"
          "  // A refusal is not fatal here: a call of a refused function gets the\n"
          "  // runtime's status.\n"
          "  if (!name.empty()) {\n"
          "    (void)Register$name$ClientFunc(handle, name);\n"
          "  } else {\n"
          "    (void)Register$name$ClientFunc(handle);\n"
          "    name = \"$full_name$\";\n"
          "  }\n"
          "  auto proxy = std::make_shared<$name$CoProxy>(handle);\n"
          "  proxy->service_name = name;\n");
  for (int m = 0; m < service->method_count(); ++m) {
    p.Print(MethodVars(service, service->method(m)),
            "  $field$ = ctx->cli().Init<$Req$, $Rsp$>(\n"
            "      FunctionName(name, \"/$method$\"),\n"
            "      [proxy](ContextRef c, const $Req$& req, $Rsp$& rsp) {\n"
            "        return CallProxy<&$name$CoProxy::$method$>(proxy, c, req, rsp);\n"
            "      });\n");
  }
  p.Print(v,
          "}\n\n"
          "std::vector<std::string> res::$name$Proxy::GetMethodNames(std::string name) {\n"
          "  return res::$name$::GetMethodNames(std::move(name));\n"
          "}\n\n");
}

void WriteSource(pb::io::Printer& p, const pb::FileDescriptor* file) {
  p.Print(
      "// Generated by kelvoe-protoc-gen from $file$. Do not edit.\n"
      "#include \"$stem$$suffix$.h\"\n\n"
      "#include <functional>\n"
      "#include <string>\n"
      "#include <string_view>\n"
      "#include <utility>\n\n"
      "#include \"kelvo/detail/null_reference.h\"\n"
      "#include \"kelvoe/core/context/op_cli.h\"\n"
      "#include \"kelvoe/core/context/op_log.h\"\n"
      "#include \"kelvoe/core/context/op_srv.h\"\n\n",
      "file", file->name(), "stem", FileStem(file), "suffix", WrapperEmitter::kSuffix);
  OpenNamespace(p, file);
  WriteHelpers(p);
  for (int s = 0; s < file->service_count(); ++s) {
    DefineServer(p, file->service(s));
    DefineClient(p, file->service(s));
  }
  CloseNamespace(p, file);
}

}  // namespace

bool WrapperEmitter::Emit(const pb::FileDescriptor* file, pb::compiler::GeneratorContext* context,
                          std::string* /*error*/) const {
  // A file without services gets no wrappers (and needs no framework headers).
  if (file->service_count() == 0) return true;
  const std::string stem = FileStem(file) + kSuffix;
  {
    std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(stem + ".h"));
    pb::io::Printer p(out.get(), '$');
    WriteHeader(p, file);
  }
  {
    std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(stem + ".cc"));
    pb::io::Printer p(out.get(), '$');
    WriteSource(p, file);
  }
  return true;
}

}  // namespace kelvo::codegen
