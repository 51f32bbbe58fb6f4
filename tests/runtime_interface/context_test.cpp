/*
 * Exercises the RPC and channel contexts through the C record returned by NativeHandle, passing
 * the record's impl back into each ops entry. The typed tests run once for each context kind and
 * mix writes through the C++ setter with reads through the record, so both routes must reach the
 * same stored metadata. The plain tests after them cover the RPC timeout, copying of an RPC
 * context and the status code type.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kelvo/channel/context.h"
#include "kelvo/channel/context_ref.h"
#include "kelvo/rpc/context.h"
#include "kelvo/rpc/context_ref.h"
#include "kelvo/rpc/status.h"
#include "support/alloc_counter.h"

namespace {

std::string_view View(kelvo_string_view_t s) { return {s.str, s.len}; }
// The result borrows the characters of s, so they have to stay alive for as long as the view is
// used.
kelvo_string_view_t C(std::string_view s) { return {s.data(), s.size()}; }

// Both context kinds behave the same through their records; the typed tests
// drive them only through the record, as the runtime does.
template <class Ctx>
struct ContextTest : testing::Test {
  Ctx ctx;
  auto* Record() { return ctx.NativeHandle(); }
  auto* Ops() { return Record()->ops; }
  void* Impl() { return Record()->impl; }

  // Copies the flat key, value, key, value list into a map, so comparisons do not depend on the
  // order of the listing. Three entries arrive as len 6, with the keys at 0, 2 and 4.
  std::map<std::string, std::string> KeyValues() {
    kelvo_string_view_list_t kv = Ops()->get_meta_key_values(Impl());
    EXPECT_EQ(kv.len % 2, 0u);
    std::map<std::string, std::string> out;
    // The evenness check above reports a failure but does not stop, so the bound i + 1 < len keeps
    // an odd list from being read past its end.
    for (std::size_t i = 0; i + 1 < kv.len; i += 2) {
      out.emplace(View(kv.data[i]), View(kv.data[i + 1]));
    }
    // emplace ignores a key it already holds, so a duplicate makes the map too small: two pairs
    // with one key give 1 * 2 against a len of 4.
    EXPECT_EQ(out.size() * 2, kv.len) << "keys must be unique";
    return out;
  }
};

using ContextKinds = testing::Types<kelvo::rpc::Context, kelvo::channel::Context>;
TYPED_TEST_SUITE(ContextTest, ContextKinds);

TYPED_TEST(ContextTest, StartsEmptyWithFlagAndKindCleared) {
  // The record leads back to the context object itself, and its ops must be the very table
  // GenOpsBase returns, compared by address.
  EXPECT_EQ(this->Record()->impl, &this->ctx);
  EXPECT_EQ(this->Ops(), &TypeParam::GenOpsBase());
  EXPECT_FALSE(this->Ops()->get_flag(this->Impl()));
  EXPECT_EQ(this->Ops()->get_kind(this->Impl()), 0u);
  EXPECT_EQ(this->Ops()->get_meta_keys(this->Impl()).len, 0u);
  EXPECT_EQ(this->Ops()->get_meta_key_values(this->Impl()).len, 0u);

  this->Ops()->set_flag(this->Impl());
  EXPECT_TRUE(this->Ops()->get_flag(this->Impl()));
}

TYPED_TEST(ContextTest, SettingAKeyTwiceKeepsOneEntryWithTheLastValue) {
  this->ctx.SetMetaValue("kelvo-function_name", "pb:/S/First");
  // The first write used the C++ setter and this one uses the record; both have to land on the
  // same entry.
  this->Ops()->set_meta_value(this->Impl(), C("kelvo-function_name"), C("pb:/pontix.protocol.SmService/Second"));

  kelvo_string_view_list_t keys = this->Ops()->get_meta_keys(this->Impl());
  ASSERT_EQ(keys.len, 1u);
  EXPECT_EQ(View(keys.data[0]), "kelvo-function_name");
  EXPECT_EQ(View(this->Ops()->get_meta_value(this->Impl(), C("kelvo-function_name"))),
            "pb:/pontix.protocol.SmService/Second");
}

TYPED_TEST(ContextTest, ListsKeysAndValuesPairwise) {
  this->ctx.SetMetaValue("kelvo-function_name", "f");
  this->ctx.SetMetaValue("kelvo-serialization_type", "pb");
  this->ctx.SetMetaValue("kelvo_otp-traceparent", "00-abc-def-01");

  const std::map<std::string, std::string> expected{
      {"kelvo-function_name", "f"}, {"kelvo-serialization_type", "pb"}, {"kelvo_otp-traceparent", "00-abc-def-01"}};
  EXPECT_EQ(this->KeyValues(), expected);
  EXPECT_EQ(this->Ops()->get_meta_keys(this->Impl()).len, 3u);
}

TYPED_TEST(ContextTest, AbsentKeyGivesAnEmptyViewThatIsNotNull) {
  this->ctx.SetMetaValue("present", "");
  for (std::string_view key : {"absent", "", "presen", "present2"}) {
    kelvo_string_view_t v = this->Ops()->get_meta_value(this->Impl(), C(key));
    EXPECT_EQ(v.len, 0u) << key;
    EXPECT_NE(v.str, nullptr) << key;
  }
  // A key stored with an empty value reads just like an absent one: length 0 and a pointer that is
  // not null.
  kelvo_string_view_t empty_value = this->Ops()->get_meta_value(this->Impl(), C("present"));
  EXPECT_EQ(empty_value.len, 0u);
  EXPECT_NE(empty_value.str, nullptr);

  using Ref = std::conditional_t<std::is_same_v<TypeParam, kelvo::rpc::Context>, kelvo::rpc::ContextRef,
                                 kelvo::channel::ContextRef>;
  const Ref ref = this->ctx.NativeHandle();
  EXPECT_NE(ref.GetMetaValue("absent").data(), nullptr);
  // The ref is const but still writes, because the value goes into the context it refers to.
  ref.SetMetaValue("absent", "now here");
  EXPECT_EQ(ref.GetMetaValue("absent"), "now here");
}

TYPED_TEST(ContextTest, MetaValuesBeyondTheInlineBufferStillWork) {
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 40; ++i) {
    std::string key = "kelvo-key-with-a-long-name-" + std::to_string(i);
    // Values run from 50 to 89 characters, so this round alone stores 40 * 50 + 780 = 2780
    // characters of values.
    std::string value(50 + i, static_cast<char>('a' + i % 26));
    this->ctx.SetMetaValue(key, value);
    expected.emplace(key, value);
  }
  // Overwrite with longer values: the old memory is not reused, so this
  // reaches well past the first 512 bytes.
  for (auto& [key, value] : expected) {
    // The map is changed in step with the context, so it holds the final values of 150 to 189
    // characters for both checks below.
    value.append(100, 'z');
    this->ctx.SetMetaValue(key, value);
  }
  EXPECT_EQ(this->KeyValues(), expected);
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(View(this->Ops()->get_meta_value(this->Impl(), C(key))), value);
  }
}

TYPED_TEST(ContextTest, AHandfulOfShortMetaValuesNeedsNoHeap) {
  // The counter starts before the context is built and is read after it is destroyed, so
  // construction, overwriting, lookup and destruction are all held to zero allocations.
  kelvoe::test::AllocCounter counter;
  {
    TypeParam ctx;
    ctx.SetMetaValue("kelvo-function_name", "pb:/pontix.protocol.SmService/ActivateRobot");
    ctx.SetMetaValue("kelvo-serialization_type", "pb");
    ctx.SetMetaValue("kelvo_otp-start_new_trace", "1");
    ctx.NativeHandle()->ops->set_meta_value(ctx.NativeHandle()->impl, C("kelvo-serialization_type"), C("json"));
    EXPECT_EQ(View(ctx.NativeHandle()->ops->get_meta_value(ctx.NativeHandle()->impl, C("kelvo-serialization_type"))),
              "json");
  }
  EXPECT_EQ(counter.ThisThread(), 0u);
}

TEST(RpcContext, TimeoutIsStoredForTheRuntime) {
  kelvo::rpc::Context ctx;
  const auto* rec = ctx.NativeHandle();
  EXPECT_EQ(rec->ops->get_timeout(rec->impl), 0u);
  rec->ops->set_timeout(rec->impl, 1500);
  EXPECT_EQ(rec->ops->get_timeout(rec->impl), 1500u);
}

TEST(RpcContext, CopyIsIndependentAndStartsUnflagged) {
  // The source lives on the heap so that it can be destroyed while the copy is still in use.
  auto source = std::make_unique<kelvo::rpc::Context>();
  const auto* src = source->NativeHandle();
  source->SetMetaValue("kelvo-function_name", "f");
  source->SetMetaValue("kelvo_otp-traceparent", "t");
  src->ops->set_timeout(src->impl, 250);
  src->ops->set_flag(src->impl);

  kelvo::rpc::Context copy(*source);
  const auto* dst = copy.NativeHandle();
  // The copy's record must carry the copy's own address; an impl taken over from the source would
  // send every later call back to the source.
  EXPECT_EQ(dst->impl, &copy);
  EXPECT_FALSE(dst->ops->get_flag(dst->impl));
  EXPECT_EQ(dst->ops->get_timeout(dst->impl), 250u);
  EXPECT_EQ(dst->ops->get_kind(dst->impl), src->ops->get_kind(src->impl));
  EXPECT_EQ(dst->ops->get_meta_keys(dst->impl).len, 0u + 2);

  // One write replaces a key both contexts hold and the other adds a new one, so the checks on the
  // source cover a changed value as well as an added entry.
  copy.SetMetaValue("kelvo-function_name", "g");
  copy.SetMetaValue("extra", "x");
  const kelvo::rpc::ContextRef src_ref = src;
  EXPECT_EQ(src_ref.GetMetaValue("kelvo-function_name"), "f");
  EXPECT_EQ(src_ref.GetMetaValue("extra"), "");

  // The copy owns its strings: it survives its source.
  source.reset();
  // dst belongs to the copy, so it is still valid after the source is gone.
  const kelvo::rpc::ContextRef copy_ref = dst;
  EXPECT_EQ(copy_ref.GetMetaValue("kelvo-function_name"), "g");
  EXPECT_EQ(copy_ref.GetMetaValue("kelvo_otp-traceparent"), "t");
}

TEST(RpcStatus, CarriesItsCodeOnly) {
  EXPECT_TRUE(kelvo::rpc::Status().OK());
  EXPECT_TRUE(kelvo::rpc::Status(0).OK());
  // The codes go up to the largest 32-bit value, which has to come back whole and count as not OK.
  for (std::uint32_t code : {1002u, 1003u, 4004u, 0xFFFFFFFFu}) {
    const kelvo::rpc::Status s(code);
    EXPECT_FALSE(s.OK());
    EXPECT_EQ(s.Code(), code);
    EXPECT_EQ(s, kelvo::rpc::Status(code));
  }
}

}  // namespace
