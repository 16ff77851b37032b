/*
 * Checks HtmlUnescapeInPlace with tables of input and expected text, all run through one helper,
 * and then with the whole entity table. The tables cover text that must stay as it is, named
 * references with and without ";", and numeric references with their limits. Expected values are
 * written as UTF-8 bytes.
 */
#include "internal/rss/html.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/rss/html_entities.h"

namespace drumo::rss {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

void RunCases(const Case* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A copy, because the function rewrites its argument and the cases are const.
    std::string text = c.in;
    HtmlUnescapeInPlace(text);
    EXPECT_EQ(text, c.want);
  }
}

TEST(HtmlUnescapeTest, TextWithoutReferences) {
  // An "&" that starts no reference is copied and the scan goes on right behind it, so in "&&amp;"
  // the second one still decodes. The run of 5000 letters exceeds the longest name, so the full
  // lookup ends before hashing and only prefixes of up to six letters are tried.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "plain text", "plain text"},
      {"markup stays", "Hello <b>world</b>!", "Hello <b>world</b>!"},
      {"lone ampersand", "a & b", "a & b"},
      {"ampersand at end", "a &", "a &"},
      {"ampersand semicolon", "&;", "&;"},
      {"double ampersand", "&&amp;", "&&"},
      {"unknown name", "&bogus; &bogus", "&bogus; &bogus"},
      {"names are case-sensitive", "&Amp; &aMP; &Hellip;", "&Amp; &aMP; &Hellip;"},
      {"long run of letters", "&" + std::string(5000, 'a') + ";", "&" + std::string(5000, 'a') + ";"},
      {"non-ASCII after ampersand", "&\xC3\xA9;", "&\xC3\xA9;"},
  };
  RunCases(cases, std::size(cases));
}

TEST(HtmlUnescapeTest, NamedReferences) {
  // The whole run is looked up first, then prefixes from six characters down to two: "&notit;"
  // fails as "notit;" and "noti", matches "not" and keeps "it;". The nGt; and nLt; references stay
  // because their replacements take six bytes against five for the reference, which decoding in
  // place could not hold.
  const Case cases[] = {
      {"predefined", "&lt;b&gt; &amp; &quot;q&quot; &apos;", "<b> & \"q\" '"},
      {"replacement is not rescanned", "&amp;lt; &amp;amp;", "&lt; &amp;"},
      {"needs semicolon", "&hellip; &hellip", "\xE2\x80\xA6 &hellip"},
      {"legacy name without semicolon", "&amp &copy 2024 &AMP", "& \xC2\xA9 2024 &"},
      {"legacy prefix of a longer run", "&notit; &ampx &copyright", "\xC2\xACit; &x \xC2\xA9right"},
      {"legacy prefix of letters and digits", "&lt5 &gt9x", "<5 >9x"},
      {"full name wins over legacy prefix", "&notin; &notin", "\xE2\x88\x89 \xC2\xACin"},
      {"no legacy prefix", "&helli; &xyzzy", "&helli; &xyzzy"},
      {"two code points", "&NotEqualTilde; &nvlt;", "\xE2\x89\x82\xCC\xB8 <\xE2\x83\x92"},
      {"excluded names stay", "&nGt; &nLt;", "&nGt; &nLt;"},
      {"excluded names still allow others", "&nGt;&lt;", "&nGt;<"},
      {"adjacent references", "&lt;&lt;&gt;&gt;", "<<>>"},
      {"digits in a name", "&frac12; &frac12 &sup2", "\xC2\xBD \xC2\xBD \xC2\xB2"},
  };
  RunCases(cases, std::size(cases));
}

TEST(HtmlUnescapeTest, NumericReferences) {
  // A reference needs two characters after "&#", counting "x" and ";": "&#5" stays, "&#5;"
  // decodes, and "&#x;" has no digits but becomes U+FFFD. Long digit runs saturate at 0x110000,
  // one past the last code point, instead of wrapping round to a valid one. &#150; is 0x96, which
  // the Windows-1252 table maps to U+2013.
  const Case cases[] = {
      {"decimal", "&#65;&#66", "AB"},
      {"hexadecimal", "&#x41;&#X42;&#x43", "ABC"},
      {"leading zeros", "&#0000065; &#x000041", "A A"},
      {"digit closed by semicolon", "&#5;", "\x05"},
      {"x and one digit", "&#x5", "\x05"},
      {"single digit without semicolon stays", "&#5 &#5", "&#5 &#5"},
      {"x closed at once", "&#x; &#X;", "\xEF\xBF\xBD \xEF\xBF\xBD"},
      {"no digits stay", "&#; &#x &# &#xg; &#a", "&#; &#x &# &#xg; &#a"},
      {"stops at the first other character", "&#65x &#65;; &#x41g", "Ax A; Ag"},
      {"zero", "&#0; &#00 &#x0", "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"surrogates", "&#xD800; &#xDFFF; &#55296;", "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"beyond the last code point", "&#x110000; &#1114112;", "\xEF\xBF\xBD \xEF\xBF\xBD"},
      {"long digit runs", "&#99999999999999999999999999; &#xFFFFFFFFFFFFFFFFFFFF41;",
       "\xEF\xBF\xBD \xEF\xBF\xBD"},
      {"last code point", "&#x10FFFF; &#1114111;", "\xF4\x8F\xBF\xBF \xF4\x8F\xBF\xBF"},
      {"Windows-1252 range", "&#128; &#x80; &#150; &#x9F; &#x8A;",
       "\xE2\x82\xAC \xE2\x82\xAC \xE2\x80\x93 \xC5\xB8 \xC5\xA0"},
      {"Windows-1252 gaps keep the code point", "&#x81;&#x8D;&#x8F;&#x90;&#x9D;",
       "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
      {"edges of the range", "&#x7F; &#xA0;", "\x7F \xC2\xA0"},
      {"controls and noncharacters keep the code point", "&#13; &#1; &#xFFFE; &#xFDD0;",
       "\r \x01 \xEF\xBF\xBE \xEF\xB7\x90"},
      {"replacement is not rescanned", "&#38;amp; &#x26;#65;", "&amp; &#65;"},
      {"mixed with named", "Tom &amp; Jerry &#8211; &quot;live&quot;",
       "Tom & Jerry \xE2\x80\x93 \"live\""},
  };
  RunCases(cases, std::size(cases));
}

// Every name of the table decodes, which also shows the lookup finds each.
TEST(HtmlUnescapeTest, EveryTableEntryDecodes) {
  for (const HtmlEntity& e : HtmlEntities()) {
    SCOPED_TRACE(std::string(e.name));
    // The brackets show that nothing around the reference is lost, and "]" ends the run of letters
    // for names listed without ";".
    std::string text = "[&" + std::string(e.name) + "]";
    HtmlUnescapeInPlace(text);
    EXPECT_EQ(text, "[" + std::string(e.text) + "]");
  }
}

}  // namespace
}  // namespace drumo::rss
