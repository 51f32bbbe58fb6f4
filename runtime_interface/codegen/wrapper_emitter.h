#pragma once

#include "emitter.h"

namespace kelvo::codegen {

// Emits <stem>.kelvoe.h / <stem>.kelvoe.cc: for every service of the file the
// framework's wrappers that bind it to a core context, res::<Service> (serving
// side, with its <Service>KelvoeImpl) and res::<Service>Proxy (calling side).
// They build on the stubs of StubEmitter.
class WrapperEmitter final : public Emitter {
 public:
  static constexpr const char* kSuffix = ".kelvoe";

  bool Emit(const google::protobuf::FileDescriptor* file, google::protobuf::compiler::GeneratorContext* context,
            std::string* error) const override;
};

}  // namespace kelvo::codegen
