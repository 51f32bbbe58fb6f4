#pragma once

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>

#include "emitter.h"

namespace kelvo::codegen {

// The protoc plugin: checks that every service is one the runtime can carry
// (unary methods only) and runs each emitter on the file.
class Generator final : public google::protobuf::compiler::CodeGenerator {
 public:
  Generator();

  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context, std::string* error) const override;

  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

 private:
  std::vector<std::unique_ptr<Emitter>> emitters_;
};

}  // namespace kelvo::codegen
