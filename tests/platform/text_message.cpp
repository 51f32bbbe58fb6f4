/*
 * Implements a C type support table over a heap-allocated one-string message, for tests that need
 * serialization to succeed or fail on demand. TextTypeSupport() hands out a static table whose
 * functions cast untyped pointers back to TextMessage and keep no state of their own. Serialize
 * and Deserialize mirror each other per type; the bytes go out in up to two buffers, which the
 * reader joins again.
 */
#include "platform/text_message.h"

#include <cstring>

namespace kelvo::loopback::test {
namespace {

constexpr std::string_view kTypeName = "test:TextMessage";
constexpr std::string_view kJsonHead = "{\"text\":\"";
constexpr std::string_view kJsonTail = "\"}";

std::string_view View(kelvo_string_view_t s) { return {s.str, s.len}; }

kelvo_string_view_t TypeName(void*) { return {kTypeName.data(), kTypeName.size()}; }

void* Create(void*) { return new TextMessage; }

void Destroy(void*, void* msg) { delete static_cast<TextMessage*>(msg); }

void Copy(void*, const void* from, void* to) {
  *static_cast<TextMessage*>(to) = *static_cast<const TextMessage*>(from);
}

void Move(void*, void* from, void* to) {
  // Moving a string onto itself may leave it with unspecified content, so a self-move is skipped.
  if (from != to) {
    *static_cast<TextMessage*>(to) = std::move(*static_cast<TextMessage*>(from));
  }
}

bool Serialize(void*, kelvo_string_view_t type, const void* msg, const kelvo_buffer_array_allocator_t* allocator,
               kelvo_buffer_array_t* array) {
  const std::string& text = static_cast<const TextMessage*>(msg)->text;
  if (text == kUnserializable) {
    return false;
  }
  std::string out;
  if (View(type) == "pb") {
    out = text;
  } else if (View(type) == "json") {
    out = std::string(kJsonHead) + text + std::string(kJsonTail);
  } else {
    return false;
  }
  if (out.empty()) {
    return true;  // like protobuf: nothing to write, no buffer
  }
  // Two buffers when possible, so readers must join them.
  const size_t half = out.size() / 2;
  // The first half rounds down: the 11 bytes of an empty json text split into 5 and 6, while a
  // single pb byte gives 0 and 1, and the empty part gets no buffer.
  for (auto [offset, len] : {std::pair{size_t{0}, half}, std::pair{half, out.size() - half}}) {
    if (len == 0) {
      continue;
    }
    kelvo_buffer_t buffer = allocator->allocate(allocator->impl, array, len);
    if (buffer.data == nullptr || buffer.len < len) {
      return false;
    }
    std::memcpy(buffer.data, out.data() + offset, len);
  }
  return true;
}

bool Deserialize(void*, kelvo_string_view_t type, kelvo_buffer_array_view_t view, void* msg) {
  std::string in;
  for (size_t i = 0; i < view.len; ++i) {
    in.append(static_cast<const char*>(view.data[i].data), view.data[i].len);
  }
  if (in == kUnparsable) {
    return false;
  }
  auto& text = static_cast<TextMessage*>(msg)->text;
  if (View(type) == "pb") {
    text = in;
    return true;
  }
  if (View(type) == "json") {
    // The size check stops head and tail from sharing a quote: the 10 bytes {"text":"} pass both
    // the prefix and the suffix test, yet head and tail need 9 + 2 = 11.
    if (!std::string_view(in).starts_with(kJsonHead) || !std::string_view(in).ends_with(kJsonTail) ||
        in.size() < kJsonHead.size() + kJsonTail.size()) {
      return false;
    }
    text = in.substr(kJsonHead.size(), in.size() - kJsonHead.size() - kJsonTail.size());
    // With the json wrapper around it the input did not equal kUnparsable above, so the unwrapped
    // text is compared again.
    return text != kUnparsable;
  }
  return false;
}

// Must equal the number of entries in kTypes, because List returns a bare pointer without a
// length.
size_t Count(void*) { return 2; }

constexpr kelvo_string_view_t kTypes[] = {{"pb", 2}, {"json", 4}};

const kelvo_string_view_t* List(void*) { return kTypes; }

const void* Descriptor(void*) { return nullptr; }

constexpr kelvo_type_support_base_t kTextTypeSupport{&TypeName,    &Create, &Destroy, &Copy,       &Move,  &Serialize,
                                                     &Deserialize, &Count,  &List,    &Descriptor, nullptr};

}  // namespace

const kelvo_type_support_base_t* TextTypeSupport() noexcept { return &kTextTypeSupport; }

}  // namespace kelvo::loopback::test
