/*
 * Checks a .proto file's services for streaming methods, then passes the file to the emitters in
 * the order the constructor added them.
 */
#include "generator.h"

#include <google/protobuf/descriptor.h>

#include "stub_emitter.h"
#include "wrapper_emitter.h"

namespace kelvo::codegen {

namespace pb = google::protobuf;

Generator::Generator() {
  emitters_.push_back(std::make_unique<StubEmitter>());
  emitters_.push_back(std::make_unique<WrapperEmitter>());
}

bool Generator::Generate(const pb::FileDescriptor* file, const std::string& parameter,
                         pb::compiler::GeneratorContext* context, std::string* error) const {
  if (!parameter.empty()) {
    *error = "unknown parameter: " + parameter;
    return false;
  }
  // Every method is checked before the first emitter runs, so a rejected file produces no output.
  for (int s = 0; s < file->service_count(); ++s) {
    const pb::ServiceDescriptor* service = file->service(s);
    for (int m = 0; m < service->method_count(); ++m) {
      const pb::MethodDescriptor* method = service->method(m);
      if (method->client_streaming() || method->server_streaming()) {
        *error = "streaming method " + method->full_name() + " is not supported: the runtime carries unary calls only";
        return false;
      }
    }
  }
  for (const auto& emitter : emitters_) {
    // The first failure ends the run: its error text is left for the caller and later emitters are
    // skipped.
    if (!emitter->Emit(file, context, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace kelvo::codegen
