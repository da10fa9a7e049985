/*
 * Tests the text helpers used in messages and pages. quote escapes control bytes, invalid UTF-8
 * and invisible code points but keeps printable Unicode. formatFloatV gives the shortest form and
 * switches to an exponent at 1e6 and below 1e-4. shortDigest cuts long digests. Wrapped errors
 * keep their kind. htmlEscape escapes markup and both quote characters.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/go_format.h"
#include "core/text.h"

namespace qv {
namespace {

TEST(Quote, EscapesLikeTheMessagesExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"0.0.0.0", "\"0.0.0.0\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"観測", "\"観測\""},
      {"\xff", "\"\\xff\""},
      {"\xe3\x81", "\"\\xe3\\x81\""},
      {"\u200b", "\"\\u200b\""},
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(FormatFloatV, ShortestFormAndExponents) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {{0, "0"},           {-5, "-5"},         {0.5, "0.5"},
               {123456, "123456"}, {1e6, "1e+06"},     {1234567, "1.234567e+06"},
               {0.0001, "0.0001"}, {0.00001, "1e-05"}, {125e6, "1.25e+08"}};
  for (auto& c : cases) EXPECT_EQ(formatFloatV(c.in), c.want) << c.in;
}

TEST(ShortDigest, KeepsShortOnesAndCutsLongOnes) {
  EXPECT_EQ(shortDigest("abc"), "abc");
  EXPECT_EQ(shortDigest("0123456789abcdef"), "0123456789abcdef");
  // Up to 16 characters are kept whole; at 17 only the first 8 and last 8 remain, joined by an
  // ellipsis.
  EXPECT_EQ(shortDigest("0123456789abcdef0"), "01234567…9abcdef0");
}

TEST(Errors, WrappedKindStaysReachable) {
  Error base("file missing", kNotFound);
  Error wrapped = Error::wrap("loading registry", Error::wrap("reading index.json", base));
  EXPECT_EQ(wrapped.message(), "loading registry: reading index.json: file missing");
  // is() looks through both wrap layers down to the base kind.
  EXPECT_TRUE(wrapped.is(kNotFound));
  EXPECT_FALSE(wrapped.is(kCanceled));
}

TEST(HtmlEscape, LeavesNoMarkupOrAttributeBreak) {
  EXPECT_EQ(htmlEscape(R"(<a href="x" onclick='y'>&amp;</a> 日本)"),
            "&lt;a href=&#34;x&#34; onclick=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt; 日本");
}

}  // namespace
}  // namespace qv
