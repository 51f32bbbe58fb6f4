// "pb" and "json" through the type-support table and the buffer-array streams,
// side by side with protobuf's own calls on the same messages and bytes. Goal:
// within 1.15x of protobuf.
//
// Each benchmark runs both sides in alternating batches within one run (which
// side goes first changes every batch) and reports, besides the time of the
// pair, the counters
//   type_support_ns, protobuf_ns  median time of one call on each side,
//   ratio                         median of the per-batch ratios, ours over
//                                 protobuf's (1.15 = 15% slower),
//   bytes                         the encoded size ("pb") or text size ("json").
// Pin it and take medians over repetitions, for example
//   taskset -c 3 build/bench/type_support/kelvo_type_support_bench
//     --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/type_support/protobuf_type_support.h"
#include "pontix/protocol/sm/sm_channel.pb.h"
#include "pontix/protocol/sm/sm_internal.pb.h"
#include "support/bench_ratio.h"

namespace {

using pontix::protocol::SmAction;
using pontix::protocol::SmNodeStateChannel;

// 10 bytes: the request of a module's state switch.
SmAction Action() {
  SmAction msg;
  msg.set_type(SmAction::Type_ACTIVATE);
  msg.set_next_state("ACTIVE");
  return msg;
}

SmNodeStateChannel NodeState(int modules) {
  SmNodeStateChannel msg;
  msg.mutable_header()->set_frame_id("node");
  msg.mutable_header()->set_seq(42);
  msg.mutable_data()->set_node_name("planner_node");
  auto& states = *msg.mutable_data()->mutable_module_states();
  for (int i = 0; i < modules; ++i) {
    auto& s = states["module_" + std::to_string(i)];
    s.set_state(pontix::protocol::SmState_ACTIVE);
    s.mutable_last_action()->set_type(pontix::protocol::SmAction::Type_ACTIVATE);
    s.mutable_last_action()->set_module_name_pattern("module_.*");
    s.mutable_last_result()->set_has_value(true);
    s.mutable_last_result()->set_message("switched");
  }
  return msg;
}

// Hands out buffers from blocks kept across iterations, the way a runtime
// would recycle them; Reset() empties the array without freeing.
class PoolArray {
 public:
  kelvo_buffer_array_allocator_t allocator{nullptr, &Allocate, nullptr, this};
  kelvo_buffer_array_t array{nullptr, 0, 0};

  void Reset() {
    used_ = 0;
    array.len = 0;
  }

  kelvo_buffer_array_view_t View() {
    views_.clear();
    for (std::size_t i = 0; i < array.len; ++i) {
      views_.push_back({array.data[i].data, array.data[i].len});
    }
    return {views_.data(), views_.size()};
  }

 private:
  static kelvo_buffer_t Allocate(void* impl, kelvo_buffer_array_t* array, std::size_t size) {
    auto& self = *static_cast<PoolArray*>(impl);
    if (self.used_ == self.blocks_.size()) {
      self.blocks_.push_back({std::make_unique<unsigned char[]>(size), size});
    } else if (self.blocks_[self.used_].second < size) {
      self.blocks_[self.used_] = {std::make_unique<unsigned char[]>(size), size};
    }
    kelvo_buffer_t buffer{self.blocks_[self.used_].first.get(), size};
    ++self.used_;
    if (self.buffers_.size() < self.used_) {
      self.buffers_.push_back(buffer);
    } else {
      self.buffers_[self.used_ - 1] = buffer;
    }
    array->data = self.buffers_.data();
    array->len = self.used_;
    array->capacity = self.buffers_.capacity();
    return buffer;
  }

  std::vector<std::pair<std::unique_ptr<unsigned char[]>, std::size_t>> blocks_;
  std::vector<kelvo_buffer_t> buffers_;
  std::vector<kelvo_buffer_view_t> views_;
  std::size_t used_ = 0;
};

constexpr kelvo_string_view_t kPb{"pb", 2};
constexpr kelvo_string_view_t kJson{"json", 4};

google::protobuf::util::JsonPrintOptions PrintOptions() {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = true;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = true;
  return options;
}

// Both sides in alternating batches of about 20 us each, with the counters
// described at the top.
template <class Ours, class Protobuf>
void SideBySide(benchmark::State& state, std::size_t bytes, Ours ours, Protobuf protobuf) {
  kelvoe::test::RunInterleaved(state, std::move(ours), std::move(protobuf), {"type_support_ns", "protobuf_ns"}, 20000);
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Our serialize entry, into buffers recycled from call to call.
template <class T>
auto OurSerialize(kelvo_string_view_t type, const T& msg, PoolArray& out) {
  return [ts = kelvo::GetProtobufMessageTypeSupport<T>(), type, &msg, &out] {
    out.Reset();
    benchmark::DoNotOptimize(ts->serialize(ts->impl, type, &msg, &out.allocator, &out.array));
    benchmark::ClobberMemory();
  };
}

// Our deserialize entry over the buffers that our serialize entry wrote
// ("pb": one buffer below 1 KiB, several above).
template <class T>
auto OurDeserialize(kelvo_string_view_t type, const T& msg, PoolArray& in, T& back) {
  const auto* ts = kelvo::GetProtobufMessageTypeSupport<T>();
  ts->serialize(ts->impl, type, &msg, &in.allocator, &in.array);
  return
      [ts, type, view = in.View(), &back] { benchmark::DoNotOptimize(ts->deserialize(ts->impl, type, view, &back)); };
}

template <class T>
void PbSerialize(benchmark::State& state, const T& msg) {
  PoolArray out;
  std::vector<unsigned char> buffer(msg.ByteSizeLong() + 64);
  SideBySide(state, msg.ByteSizeLong(), OurSerialize(kPb, msg, out), [&] {
    benchmark::DoNotOptimize(msg.SerializeToArray(buffer.data(), static_cast<int>(buffer.size())));
    benchmark::ClobberMemory();
  });
}

// Protobuf's side reads the same bytes from one block.
template <class T>
void PbDeserialize(benchmark::State& state, const T& msg) {
  PoolArray in;
  T back;
  const std::string wire = msg.SerializeAsString();
  SideBySide(state, wire.size(), OurDeserialize(kPb, msg, in, back),
             [&] { benchmark::DoNotOptimize(back.ParseFromArray(wire.data(), static_cast<int>(wire.size()))); });
}

template <class T>
void JsonSerialize(benchmark::State& state, const T& msg) {
  const auto options = PrintOptions();
  std::string text;
  (void)google::protobuf::util::MessageToJsonString(msg, &text, options);
  PoolArray out;
  SideBySide(state, text.size(), OurSerialize(kJson, msg, out), [&] {
    std::string printed;
    benchmark::DoNotOptimize(google::protobuf::util::MessageToJsonString(msg, &printed, options).ok());
    benchmark::DoNotOptimize(printed.data());
  });
}

template <class T>
void JsonDeserialize(benchmark::State& state, const T& msg) {
  PoolArray in;
  T back;
  std::string text;
  (void)google::protobuf::util::MessageToJsonString(msg, &text, PrintOptions());
  google::protobuf::util::JsonParseOptions options;
  SideBySide(state, text.size(), OurDeserialize(kJson, msg, in, back),
             [&] { benchmark::DoNotOptimize(google::protobuf::util::JsonStringToMessage(text, &back, options).ok()); });
}

template <class T>
void RegisterAll(const std::string& name, const T& msg) {
  benchmark::RegisterBenchmark(("pb/serialize/" + name).c_str(), [msg](benchmark::State& s) { PbSerialize(s, msg); });
  benchmark::RegisterBenchmark(("pb/deserialize/" + name).c_str(),
                               [msg](benchmark::State& s) { PbDeserialize(s, msg); });
  benchmark::RegisterBenchmark(("json/serialize/" + name).c_str(),
                               [msg](benchmark::State& s) { JsonSerialize(s, msg); });
  benchmark::RegisterBenchmark(("json/deserialize/" + name).c_str(),
                               [msg](benchmark::State& s) { JsonDeserialize(s, msg); });
}

const bool kRegistered = [] {
  RegisterAll("SmAction", Action());
  // About 70 bytes a module: 1 and 12 modules stay below 1 KiB, 100 and 1000
  // take several buffers.
  for (int modules : {1, 12, 100, 1000}) {
    RegisterAll("SmNodeStateChannel/" + std::to_string(modules), NodeState(modules));
  }
  return true;
}();

}  // namespace
