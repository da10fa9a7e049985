/*
 * Tests the value checks used for command-line flags: whole numbers, non-negative whole numbers,
 * finite decimal numbers and trigger source names. Each returns the value or an error that names
 * the flag and quotes the value as given.
 */
#include <gtest/gtest.h>

#include "board/flag_validators.h"

namespace qv {
namespace {

// Outer white space is trimmed, and one sign and leading zeros are allowed, across the whole int64
// range.
TEST(ParseIntFlag, AcceptsDecimalIntegersWithSignAndSurroundingSpace) {
  struct Case {
    const char* value;
    std::int64_t want;
  } cases[] = {{"5", 5},
               {" -5 ", -5},
               {"+7", 7},
               {"\t0\n", 0},
               {"007", 7},
               {"-0", 0},
               {"9223372036854775807", INT64_MAX},
               {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) {
    auto n = parseIntFlag("-l", c.value);
    ASSERT_TRUE(n) << c.value << ": " << n.error().message();
    EXPECT_EQ(*n, c.want) << c.value;
  }
}

// Anything other than optional white space, one sign and decimal digits is refused. That includes
// hex, exponents, inner spaces, full-width digits, values one past the int64 range and embedded
// line breaks. The message quotes the untrimmed value with quotes and line breaks escaped.
TEST(ParseIntFlag, RefusesEverythingElseQuotingTheUntrimmedValue) {
  const char* bad[] = {"",
                       " ",
                       "1.5",
                       "5;rm -rf /",
                       "$(reboot)",
                       "0x10",
                       "1e3",
                       "+-5",
                       "--5",
                       "++5",
                       "5 5",
                       "５",
                       "9223372036854775808",
                       "-9223372036854775809",
                       "5\n6"};
  for (const char* value : bad) {
    auto n = parseIntFlag("-l", value);
    ASSERT_FALSE(n) << value;
  }
  EXPECT_EQ(parseIntFlag("-l", " x ").error().message(),
            "invalid -l value \" x \": must be an integer");
  EXPECT_EQ(parseIntFlag("count", "a\"b\n").error().message(),
            "invalid count value \"a\\\"b\\n\": must be an integer");
}

// Integer parsing comes first, so x gets the integer message and only a parsed negative gets the
// range message.
TEST(ParseNonNegativeInt, RefusesNegatives) {
  EXPECT_EQ(*parseNonNegativeInt("-d", " 0 "), 0);
  EXPECT_EQ(parseNonNegativeInt("-d", "-1").error().message(),
            "invalid -d value \"-1\": must be zero or greater");
  EXPECT_EQ(parseNonNegativeInt("-d", "x").error().message(),
            "invalid -d value \"x\": must be an integer");
}

// A decimal mantissa with an optional point and exponent is accepted. Infinity and NaN words,
// overflow to infinity (1e400), hex floats, a bare exponent marker and comma decimals are refused.
TEST(ParseFloatFlag, AcceptsFiniteDecimalNumbersOnly) {
  struct Case {
    const char* value;
    double want;
  } good[] = {{"0.5", 0.5}, {" 1e3 ", 1000}, {"+0.25", 0.25}, {"-2", -2},
              {".5", 0.5},  {"1.", 1},       {"1E-3", 0.001}};
  for (const auto& c : good) {
    auto d = parseFloatFlag("--amp", c.value);
    ASSERT_TRUE(d) << c.value;
    EXPECT_DOUBLE_EQ(*d, c.want) << c.value;
  }
  const char* bad[] = {"",      "inf", "-Infinity", "nan", "NaN",   "1e400", "0.5;touch x",
                       "0x1p3", "1e",  "1,5",       "--1", "$(id)", "1 2"};
  for (const char* value : bad) {
    EXPECT_FALSE(parseFloatFlag("--amp", value)) << value;
  }
  EXPECT_EQ(parseFloatFlag("--amp", "inf").error().message(),
            "invalid --amp value \"inf\": must be a finite number");
}

// Names must match exactly, with no case folding and no trimming.
TEST(ValidateTriggerSource, ExactNamesOnly) {
  for (const char* ok : {"cha", "chb", "ext", "asg", "TRIG_SRC_MANUAL", "TRIG_SRC_CHA",
                         "TRIG_SRC_CHA_FALL", "TRIG_SRC_CHB", "TRIG_SRC_CHB_FALL", "TRIG_SRC_EXT",
                         "TRIG_SRC_EXT_FALL", "TRIG_SRC_ASG", "TRIG_SRC_ASG_FALL"}) {
    EXPECT_TRUE(validateTriggerSource(ok)) << ok;
  }
  for (const char* bad : {"", "CHA", "cha ", "trig_src_cha", "cha;reboot"}) {
    EXPECT_FALSE(validateTriggerSource(bad)) << bad;
  }
  EXPECT_EQ(validateTriggerSource("CHA").error().message(), "invalid trigger source \"CHA\"");
}

}  // namespace
}  // namespace qv
