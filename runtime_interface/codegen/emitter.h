#pragma once

#include <string>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>

namespace kelvo::codegen {

// One output of the plugin (a pair of files per .proto). The stubs are the
// first; the framework's service wrappers join as another emitter.
class Emitter {
 public:
  virtual ~Emitter() = default;

  // Writes this emitter's files for `file`; on failure sets `error` and
  // returns false.
  virtual bool Emit(const google::protobuf::FileDescriptor* file,
                    google::protobuf::compiler::GeneratorContext* context, std::string* error) const = 0;
};

}  // namespace kelvo::codegen
