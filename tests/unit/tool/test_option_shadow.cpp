/*
 * Exercises the record of option values that a handle is known to hold. The remember calls take
 * the result code of setting an option along with the value, and the holds calls then tell whether
 * that same value is in force. Each test starts with an empty shadow of its own.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "codegen/option_shadow.h"

using zarntool::OptionShadow;

TEST(OptionShadow, KnowsOnlyWhatSucceeded) {
  OptionShadow shadow;
  EXPECT_FALSE(shadow.holds(ZARNOPT_VERBOSE, 0));  // nothing set yet, not even the default
  shadow.remember(ZARNOPT_VERBOSE, ZARNE_OK, 1);
  EXPECT_TRUE(shadow.holds(ZARNOPT_VERBOSE, 1));
  EXPECT_FALSE(shadow.holds(ZARNOPT_VERBOSE, 0));
  // A failed call also wipes the earlier value: afterwards neither 2 nor the old 1 is held.
  shadow.remember(ZARNOPT_VERBOSE, ZARNE_BAD_FUNCTION_ARGUMENT, 2);
  EXPECT_FALSE(shadow.holds(ZARNOPT_VERBOSE, 2));
  EXPECT_FALSE(shadow.holds(ZARNOPT_VERBOSE, 1));
  shadow.remember(ZARNOPT_TIMEOUT_MS, ZARNE_OK, 5);
  shadow.forget(ZARNOPT_TIMEOUT_MS);
  EXPECT_FALSE(shadow.holds(ZARNOPT_TIMEOUT_MS, 5));
}

TEST(OptionShadow, TextsByContentPointersByValue) {
  OptionShadow shadow;
  // A writable array lets the text change while its address stays the same. A shadow that kept
  // only the pointer would wrongly report "agent-two" as held.
  char agent[] = "agent-one";
  shadow.remember_object(ZARNOPT_USERAGENT, ZARNE_OK, agent);
  EXPECT_TRUE(shadow.holds_object(ZARNOPT_USERAGENT, "agent-one"));
  std::strcpy(agent, "agent-two");  // same address, other text
  EXPECT_FALSE(shadow.holds_object(ZARNOPT_USERAGENT, agent));
  EXPECT_FALSE(shadow.holds_object(ZARNOPT_USERAGENT, nullptr));
  // Null is a value that can be remembered, distinct from nothing being known.
  shadow.remember_object(ZARNOPT_USERAGENT, ZARNE_OK, nullptr);
  EXPECT_TRUE(shadow.holds_object(ZARNOPT_USERAGENT, nullptr));

  int sink = 0;
  shadow.remember_object(ZARNOPT_WRITEDATA, ZARNE_OK, &sink);
  EXPECT_TRUE(shadow.holds_object(ZARNOPT_WRITEDATA, &sink));
  // Both integers are 0, so only their addresses tell them apart.
  int other = 0;
  EXPECT_FALSE(shadow.holds_object(ZARNOPT_WRITEDATA, &other));
}

TEST(OptionShadow, OptionsThatCopyOrAddAreNeverHeld) {
  OptionShadow shadow;
  // Even a successful call leaves these options unheld, so asking first never lets a repeated
  // setting be skipped.
  shadow.remember_object(ZARNOPT_POSTFIELDS, ZARNE_OK, "a=1");
  EXPECT_FALSE(shadow.holds_object(ZARNOPT_POSTFIELDS, "a=1"));
  shadow.remember(ZARNOPT_POSTFIELDSIZE_LARGE, ZARNE_OK, 3);
  EXPECT_FALSE(shadow.holds(ZARNOPT_POSTFIELDSIZE_LARGE, 3));
  shadow.remember_object(ZARNOPT_COOKIELIST, ZARNE_OK, "ALL");
  EXPECT_FALSE(shadow.holds_object(ZARNOPT_COOKIELIST, "ALL"));
}
