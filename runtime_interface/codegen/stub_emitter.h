#pragma once

#include "emitter.h"

namespace kelvo::codegen {

// Emits <stem>.kelvo.h / <stem>.kelvo.cc: for every service of the file the
// Co, Sync, Async and Future proxies, the Co, Sync and Async services and
// Register<Service>ClientFunc.
class StubEmitter final : public Emitter {
 public:
  static constexpr const char* kSuffix = ".kelvo";

  bool Emit(const google::protobuf::FileDescriptor* file, google::protobuf::compiler::GeneratorContext* context,
            std::string* error) const override;
};

}  // namespace kelvo::codegen
