#pragma once

#include <string>
#include <string_view>

#include "kelvo/c/type_support.h"

namespace kelvo::loopback::test {

// A message of one string, with a type support that can be made to fail:
// "pb" writes the bytes as they are, "json" writes {"text":"..."}. A message
// whose text is kUnserializable does not serialize; bytes that read
// kUnparsable do not deserialize. Any other serialization type fails.
struct TextMessage {
  std::string text;
};

inline constexpr std::string_view kUnserializable = "unserializable";
inline constexpr std::string_view kUnparsable = "unparsable";

// Type name "test:TextMessage".
const kelvo_type_support_base_t* TextTypeSupport() noexcept;

}  // namespace kelvo::loopback::test
