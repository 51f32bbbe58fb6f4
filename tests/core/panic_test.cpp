/*
 * Checks that both kinds of panic end the process and print their own tag, the formatted message
 * and the location handed in.
 */
#include "kelvoe/panic/panic.h"

#include <source_location>

#include <gtest/gtest.h>

namespace kelvoe::panic_details {
namespace {

TEST(PanicDeathTest, PrintsTagMessageAndTheGivenLocation) {
  struct Case {
    bool todo;
    const char* expected;
  };
  const Case kCases[] = {
      {false, "\\[panic\\(\\)\\.wtf\\] state 3 cannot occur @[^ ]*panic_test\\.cpp:[0-9]+ [^\n]*TestBody"},
      {true, "\\[panic\\.todo\\] state 3 cannot occur @[^ ]*panic_test\\.cpp:[0-9]+ [^\n]*TestBody"},
  };
  for (auto const& c : kCases) {
    // Taken in the test itself, so its function name contains TestBody, the method that TEST
    // generates.
    auto const loc = std::source_location::current();
    EXPECT_DEATH(
        {
          if (c.todo) Panic(loc).todo("state {} cannot occur", 3);
          Panic(loc).wtf("state {} cannot occur", 3);
        },
        c.expected);
  }
}

}  // namespace
}  // namespace kelvoe::panic_details
