/*
 * Helpers for comparing wire bytes: one builds expected strings, one renders a string as spaced
 * hex for readable failures, and one serializes a message with map order optionally fixed.
 */
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace kelvoe::protocol_test {

// Builds a byte string from a list of byte values, so expected encodings
// read like the wire dump they describe.
inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (int b : bytes) out.push_back(static_cast<char>(static_cast<std::uint8_t>(b)));
  return out;
}

inline std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps 0xFF at 255; as a signed char it would be negative and the shift would
  // index outside kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out.empty() ? "(empty)" : out;
}

inline std::string Serialize(const google::protobuf::Message& msg, bool deterministic = false) {
  std::string out;
  {
    // The streams live in an inner block because the CodedOutputStream destructor hands back
    // unused buffer space; only then is out cut to the bytes written.
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(deterministic);
    msg.SerializeToCodedStream(&coded);
  }
  return out;
}

}  // namespace kelvoe::protocol_test
