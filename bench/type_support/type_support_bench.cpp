// "pb" and "json" through the type-support table and the buffer-array streams,
// side by side with protobuf's own calls on the same messages. Goal: within
// 1.15x of protobuf.

#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kelvo/type_support/protobuf_type_support.h"
#include "pontix/protocol/sm/sm_channel.pb.h"

namespace {

using pontix::protocol::SmNodeStateChannel;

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

void PbSerialize_TypeSupport(benchmark::State& state) {
  const SmNodeStateChannel msg = NodeState(static_cast<int>(state.range(0)));
  const auto* ts = kelvo::GetProtobufMessageTypeSupport<SmNodeStateChannel>();
  PoolArray out;
  for (auto _ : state) {
    out.Reset();
    benchmark::DoNotOptimize(ts->serialize(ts->impl, kPb, &msg, &out.allocator, &out.array));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * msg.ByteSizeLong()));
}

void PbSerialize_Protobuf(benchmark::State& state) {
  const SmNodeStateChannel msg = NodeState(static_cast<int>(state.range(0)));
  std::vector<unsigned char> buffer(msg.ByteSizeLong() + 64);
  for (auto _ : state) {
    benchmark::DoNotOptimize(msg.SerializeToArray(buffer.data(), static_cast<int>(buffer.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * msg.ByteSizeLong()));
}

void PbDeserialize_TypeSupport(benchmark::State& state) {
  const SmNodeStateChannel msg = NodeState(static_cast<int>(state.range(0)));
  const auto* ts = kelvo::GetProtobufMessageTypeSupport<SmNodeStateChannel>();
  PoolArray in;
  ts->serialize(ts->impl, kPb, &msg, &in.allocator, &in.array);
  const kelvo_buffer_array_view_t view = in.View();
  SmNodeStateChannel back;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ts->deserialize(ts->impl, kPb, view, &back));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * msg.ByteSizeLong()));
}

void PbDeserialize_Protobuf(benchmark::State& state) {
  const SmNodeStateChannel msg = NodeState(static_cast<int>(state.range(0)));
  const std::string wire = msg.SerializeAsString();
  SmNodeStateChannel back;
  for (auto _ : state) {
    benchmark::DoNotOptimize(back.ParseFromArray(wire.data(), static_cast<int>(wire.size())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * msg.ByteSizeLong()));
}

void JsonSerialize_TypeSupport(benchmark::State& state) {
  const SmNodeStateChannel msg = NodeState(static_cast<int>(state.range(0)));
  const auto* ts = kelvo::GetProtobufMessageTypeSupport<SmNodeStateChannel>();
  PoolArray out;
  for (auto _ : state) {
    out.Reset();
    benchmark::DoNotOptimize(ts->serialize(ts->impl, kJson, &msg, &out.allocator, &out.array));
    benchmark::ClobberMemory();
  }
}

void JsonSerialize_Protobuf(benchmark::State& state) {
  const SmNodeStateChannel msg = NodeState(static_cast<int>(state.range(0)));
  const auto options = PrintOptions();
  for (auto _ : state) {
    std::string text;
    benchmark::DoNotOptimize(google::protobuf::util::MessageToJsonString(msg, &text, options).ok());
    benchmark::DoNotOptimize(text.data());
  }
}

void JsonDeserialize_TypeSupport(benchmark::State& state) {
  const SmNodeStateChannel msg = NodeState(static_cast<int>(state.range(0)));
  const auto* ts = kelvo::GetProtobufMessageTypeSupport<SmNodeStateChannel>();
  PoolArray in;
  ts->serialize(ts->impl, kJson, &msg, &in.allocator, &in.array);
  const kelvo_buffer_array_view_t view = in.View();
  SmNodeStateChannel back;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ts->deserialize(ts->impl, kJson, view, &back));
  }
}

void JsonDeserialize_Protobuf(benchmark::State& state) {
  const SmNodeStateChannel msg = NodeState(static_cast<int>(state.range(0)));
  std::string text;
  (void)google::protobuf::util::MessageToJsonString(msg, &text, PrintOptions());
  google::protobuf::util::JsonParseOptions options;
  SmNodeStateChannel back;
  for (auto _ : state) {
    benchmark::DoNotOptimize(google::protobuf::util::JsonStringToMessage(text, &back, options).ok());
  }
}

// Each pair runs back to back, so that both sides see the same machine.
const bool kRegistered = [] {
  struct Pair {
    const char* name;
    void (*ours)(benchmark::State&);
    void (*protobuf)(benchmark::State&);
  };
  const Pair pairs[] = {
      {"pb/serialize", &PbSerialize_TypeSupport, &PbSerialize_Protobuf},
      {"pb/deserialize", &PbDeserialize_TypeSupport, &PbDeserialize_Protobuf},
      {"json/serialize", &JsonSerialize_TypeSupport, &JsonSerialize_Protobuf},
      {"json/deserialize", &JsonDeserialize_TypeSupport, &JsonDeserialize_Protobuf},
  };
  for (const Pair& pair : pairs) {
    for (int modules : {1, 100, 1000}) {
      benchmark::RegisterBenchmark((std::string(pair.name) + "/type_support").c_str(), pair.ours)->Arg(modules);
      benchmark::RegisterBenchmark((std::string(pair.name) + "/protobuf").c_str(), pair.protobuf)->Arg(modules);
    }
  }
  return true;
}();

}  // namespace
