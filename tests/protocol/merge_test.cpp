/*
 * Pins down how protobuf's MergeFrom and CopyFrom combine two generated messages, for scalars,
 * sub-messages, lists, maps and unknown fields. Each test fills a target and a source, merges or
 * copies, and checks the target afterwards. The scalars are proto3 fields without explicit
 * presence, so one at its default value cannot be told from one that was never set.
 */
#include "wire_bytes.h"

#include "pontix/protocol/sm/sm_api.pb.h"
#include "pontix/protocol/sm/sm_internal.pb.h"
#include "pontix/protocol/sm/sm_state.pb.h"

#include <google/protobuf/util/message_differencer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvoe::protocol_test {
namespace {

namespace pp = pontix::protocol;
using google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;

TEST(Merge, DefaultScalarsInTheSourceNeverResetTheTarget) {
  pp::SmOpStatus target;
  target.set_has_value(true);
  target.set_code(7);
  target.set_message("kept");

  pp::SmOpStatus source;  // has_value false, code 0, empty message
  target.MergeFrom(source);
  EXPECT_TRUE(target.has_value());
  EXPECT_EQ(target.code(), 7);
  EXPECT_EQ(target.message(), "kept");

  // Only the non-default code is carried over; has_value and message are still at their defaults
  // in source, so the target keeps its own.
  source.set_code(-3);
  target.MergeFrom(source);
  EXPECT_TRUE(target.has_value());
  EXPECT_EQ(target.code(), -3);
  EXPECT_EQ(target.message(), "kept");
}

TEST(Merge, SubMessagesMergeRecursivelyAndAreCreatedWhenAbsent) {
  pp::SmModuleState target;
  target.mutable_last_action()->set_module_name_pattern("p");
  target.mutable_last_action()->set_type(pp::SmAction::Type_ACTIVATE);

  pp::SmModuleState source;
  source.mutable_last_action()->set_next_state("n");
  // The mutable_ call alone marks the sub-message as present, which is enough for the merge to
  // create it in the target; last_fallback is touched on neither side and stays absent.
  source.mutable_last_result();  // present but empty

  target.MergeFrom(source);
  EXPECT_EQ(target.last_action().module_name_pattern(), "p");
  EXPECT_EQ(target.last_action().type(), pp::SmAction::Type_ACTIVATE);
  EXPECT_EQ(target.last_action().next_state(), "n");
  EXPECT_TRUE(target.has_last_result());
  EXPECT_FALSE(target.has_last_fallback());
}

TEST(Merge, ListsAreAppended) {
  pp::SetChildStateRequest target;
  target.add_transfer_list("x");
  target.add_action_list()->add_action("a");

  pp::SetChildStateRequest source;
  source.add_transfer_list("y");
  source.add_transfer_list("z");
  source.add_action_list()->add_action("b");
  // An empty element still counts as an element: lists of 1 and 2 entries merge to 3, the last one
  // without actions.
  source.add_action_list();

  target.MergeFrom(source);
  EXPECT_THAT(target.transfer_list(), ElementsAre("x", "y", "z"));
  ASSERT_EQ(target.action_list_size(), 3);
  EXPECT_THAT(target.action_list(0).action(), ElementsAre("a"));
  EXPECT_THAT(target.action_list(1).action(), ElementsAre("b"));
  EXPECT_EQ(target.action_list(2).action_size(), 0);
}

TEST(Merge, MapEntriesWithEqualKeysAreReplacedNotMerged) {
  pp::SmNodeState target;
  target.set_node_name("node");
  auto& old_m = (*target.mutable_module_states())["m"];
  old_m.set_state(pp::SmState_ACTIVE);
  // Set on the old value only, so a field-by-field merge would leave it behind and be caught by
  // the has_last_action() check below.
  old_m.mutable_last_action()->set_type(pp::SmAction::Type_ACTIVATE);
  (*target.mutable_module_states())["other"].set_state(pp::SmState_INACTIVE);

  pp::SmNodeState source;
  (*source.mutable_module_states())["m"].set_state(pp::SmState_DEACTIVATING);
  (*source.mutable_module_states())["new"].set_state(pp::SmState_STARTING);

  target.MergeFrom(source);
  EXPECT_EQ(target.node_name(), "node");
  ASSERT_EQ(target.module_states_size(), 3);
  const auto& m = target.module_states().at("m");
  EXPECT_EQ(m.state(), pp::SmState_DEACTIVATING);
  EXPECT_FALSE(m.has_last_action()) << "map value was merged instead of replaced";
  EXPECT_EQ(target.module_states().at("other").state(), pp::SmState_INACTIVE);
  EXPECT_EQ(target.module_states().at("new").state(), pp::SmState_STARTING);

  // The target holds a copy: changing the source afterwards leaves it alone.
  (*source.mutable_module_states())["m"].set_state(pp::SmState_ACTIVE);
  EXPECT_EQ(target.module_states().at("m").state(), pp::SmState_DEACTIVATING);
}

TEST(Merge, UnknownFieldsOfTheSourceAreAppended) {
  pp::SmOpStatus target;
  // 0x78 is the key of field 15 as a varint (15 << 3 | 0), a number SmOpStatus does not declare,
  // so the parser keeps it as an unknown field.
  ASSERT_TRUE(target.ParseFromString(Bytes({0x78, 0x01})));
  pp::SmOpStatus source;
  ASSERT_TRUE(source.ParseFromString(Bytes({0x08, 0x01, 0x78, 0x02})));
  target.MergeFrom(source);
  // The known field is written first, then the unknown ones, with the target's 78 01 ahead of the
  // source's 78 02; neither replaces the other despite the equal field number.
  EXPECT_EQ(Hex(Serialize(target)), Hex(Bytes({0x08, 0x01, 0x78, 0x01, 0x78, 0x02})));
}

TEST(Copy, CopyFromClearsFirstAndCopyingItselfChangesNothing) {
  pp::SmModuleState target;
  target.set_state(pp::SmState_ACTIVE);
  target.mutable_last_result()->set_code(1);

  pp::SmModuleState source;
  source.mutable_last_action()->set_parameter("x");
  target.CopyFrom(source);
  EXPECT_TRUE(MessageDifferencer::Equals(target, source));
  EXPECT_EQ(target.state(), pp::SmState_UNDEFINED);
  EXPECT_FALSE(target.has_last_result());

  // A plain clear followed by a merge would empty the message here, so CopyFrom has to notice that
  // source and target are the same object.
  target.CopyFrom(target);
  EXPECT_TRUE(MessageDifferencer::Equals(target, source));
}

}  // namespace
}  // namespace kelvoe::protocol_test
