#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kelvo/c/type_support.h"
#include "kelvo/type_support/buffer_array_stream.h"

namespace kelvo {

namespace detail {

inline bool SerializationTypeIs(kelvo_string_view_t type, std::string_view name) noexcept {
  return type.len == name.size() && (name.empty() || std::memcmp(type.str, name.data(), name.size()) == 0);
}

// On the concrete class, so that the size and the small-message writer are
// direct calls (the generated overrides are final).
template <class T>
bool SerializePb(const T& msg, const kelvo_buffer_array_allocator_t* allocator, kelvo_buffer_array_t* buffer_array) {
  const std::size_t size = msg.ByteSizeLong();
  if (size > static_cast<std::size_t>(INT_MAX)) {
    return false;
  }
  if (size == 0) {
    return true;
  }
  // Fits the stream's first block: write it directly, skipping the stream's
  // bookkeeping. The buffers appended are the same either way. The writer is
  // what SerializeWithCachedSizesToArray does, without its virtual calls.
  if (size <= BufferArrayZeroCopyOutputStream::kFirstBlockSize) {
    constexpr std::size_t kBlock = BufferArrayZeroCopyOutputStream::kFirstBlockSize;
    kelvo_buffer_t buffer = allocator->allocate(allocator->impl, buffer_array, kBlock);
    if (buffer.data == nullptr || buffer.len < kBlock) {
      return false;
    }
    auto* target = static_cast<std::uint8_t*>(buffer.data);
    google::protobuf::io::EpsCopyOutputStream out(
        target, static_cast<int>(size), google::protobuf::io::CodedOutputStream::IsDefaultSerializationDeterministic());
    msg._InternalSerialize(target, &out);
    buffer_array->data[buffer_array->len - 1].len = size;
    return true;
  }
  BufferArrayZeroCopyOutputStream stream(buffer_array, allocator);
  {
    google::protobuf::io::CodedOutputStream coded(&stream, /*do_eager_refresh=*/false);
    msg.SerializeWithCachedSizes(&coded);
    coded.Trim();
    if (coded.HadError()) {
      return false;
    }
  }
  stream.TrimLastBuffer();
  return true;
}

// Parses what the view holds. One buffer (or none) is parsed in place as a
// flat array, which spares small messages the stream's set-up; several go
// through the buffer-array stream. Both clear the message first and accept
// and refuse the same bytes: they feed the same parser.
inline bool DeserializePb(kelvo_buffer_array_view_t view, google::protobuf::MessageLite* msg) {
  if (view.len == 0) {
    return msg->ParseFromArray("", 0);
  }
  if (view.len == 1 && view.data[0].len <= static_cast<std::size_t>(INT_MAX)) {
    return msg->ParseFromArray(view.data[0].data, static_cast<int>(view.data[0].len));
  }
  BufferArrayZeroCopyInputStream stream(view);
  return msg->ParseFromZeroCopyStream(&stream);
}

inline bool SerializeJson(const google::protobuf::Message& msg, const kelvo_buffer_array_allocator_t* allocator,
                          kelvo_buffer_array_t* buffer_array) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = true;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = true;
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(msg, &text, options).ok()) {
    return false;
  }
  kelvo_buffer_t buffer = allocator->allocate(allocator->impl, buffer_array, text.size());
  if (buffer.data == nullptr || buffer.len < text.size()) {
    return false;
  }
  std::memcpy(buffer.data, text.data(), text.size());
  // A longer buffer than asked for would carry bytes after the text.
  buffer_array->data[buffer_array->len - 1].len = text.size();
  return true;
}

inline bool DeserializeJson(kelvo_buffer_array_view_t view, google::protobuf::Message* msg) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  options.case_insensitive_enum_parsing = false;
  if (view.len == 0) {
    return false;
  }
  if (view.len == 1) {
    const auto* text = static_cast<const char*>(view.data[0].data);
    return google::protobuf::util::JsonStringToMessage({text, view.data[0].len}, msg, options).ok();
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < view.len; ++i) {
    total += view.data[i].len;
  }
  std::unique_ptr<char[]> block(new char[total]());
  std::size_t at = 0;
  for (std::size_t i = 0; i < view.len; ++i) {
    if (view.data[i].len > 0) {
      std::memcpy(block.get() + at, view.data[i].data, view.data[i].len);
    }
    at += view.data[i].len;
  }
  return google::protobuf::util::JsonStringToMessage({block.get(), total}, msg, options).ok();
}

// The type-support entries of one generated message class. `impl` is null
// and ignored. No entry lets an exception reach the runtime.
template <class T>
struct ProtobufTypeSupport {
  static const kelvo_string_view_t* SerializationTypes() noexcept {
    static const kelvo_string_view_t kChannelProtobufSerializationTypesSupportedList[2] = {{"pb", 2}, {"json", 4}};
    return kChannelProtobufSerializationTypesSupportedList;
  }

  static const std::string& MsgTypeName() {
    static const std::string kMsgTypeName = "pb:" + T().GetTypeName();
    return kMsgTypeName;
  }

  static kelvo_string_view_t TypeName(void*) noexcept {
    const std::string& name = MsgTypeName();
    return {name.data(), name.size()};
  }

  // Null when the message cannot be allocated.
  static void* Create(void*) noexcept { return new (std::nothrow) T(); }

  static void Destroy(void*, void* msg) noexcept { delete static_cast<T*>(msg); }

  static void Copy(void*, const void* from, void* to) noexcept {
    static_cast<T*>(to)->CopyFrom(*static_cast<const T*>(from));
  }

  // Swaps when both share an arena (or have none), else copies; nothing for
  // the same object.
  static void Move(void*, void* from, void* to) noexcept { *static_cast<T*>(to) = std::move(*static_cast<T*>(from)); }

  static bool Serialize(void*, kelvo_string_view_t type, const void* msg,
                        const kelvo_buffer_array_allocator_t* allocator, kelvo_buffer_array_t* buffer_array) noexcept {
    try {
      const T& message = *static_cast<const T*>(msg);
      if (SerializationTypeIs(type, "pb")) {
        return SerializePb(message, allocator, buffer_array);
      }
      if (SerializationTypeIs(type, "json")) {
        return SerializeJson(message, allocator, buffer_array);
      }
    } catch (...) {
    }
    return false;
  }

  static bool Deserialize(void*, kelvo_string_view_t type, kelvo_buffer_array_view_t view, void* msg) noexcept {
    try {
      T* message = static_cast<T*>(msg);
      if (SerializationTypeIs(type, "pb")) {
        return DeserializePb(view, message);
      }
      if (SerializationTypeIs(type, "json")) {
        return DeserializeJson(view, message);
      }
    } catch (...) {
    }
    return false;
  }

  static std::size_t SerializationTypeCount(void*) noexcept { return 2; }

  static const kelvo_string_view_t* SerializationTypeList(void*) noexcept { return SerializationTypes(); }

  static const void* Descriptor(void*) noexcept { return T::descriptor(); }

  static constexpr kelvo_type_support_base_t kTs{
      .type_name = &TypeName,
      .create = &Create,
      .destroy = &Destroy,
      .copy = &Copy,
      .move = &Move,
      .serialize = &Serialize,
      .deserialize = &Deserialize,
      .serialization_type_count = &SerializationTypeCount,
      .serialization_type_list = &SerializationTypeList,
      .descriptor = &Descriptor,
      .impl = nullptr,
  };
};

}  // namespace detail

// The type-support table of the generated protobuf message class T, with the
// serialization types "pb" (wire format, written into and read from the
// runtime's buffers in place) and "json" (the JSON mapping with default-valued
// fields printed under their schema names). Built on first use, valid for
// the life of the process; safe to call from several threads.
template <class T>
  requires std::is_base_of_v<google::protobuf::Message, T>
const kelvo_type_support_base_t* GetProtobufMessageTypeSupport() {
  detail::ProtobufTypeSupport<T>::SerializationTypes();
  detail::ProtobufTypeSupport<T>::MsgTypeName();
  return &detail::ProtobufTypeSupport<T>::kTs;
}

}  // namespace kelvo
