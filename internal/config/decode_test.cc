/*
 * Runs tables of small texts through decode and compares either the whole error message or both
 * fields of the record. The tables cover broken syntax, texts that stop early, nesting around the
 * depth limit, values of the wrong kind, and texts that fill the record. A syntax error anywhere
 * wins over a type error met earlier, because the text is checked to its end before anything is
 * read into the record. The tests share helpers but no state.
 */
#include <string>

#include <gtest/gtest.h>

#include "internal/config/config.h"

namespace drumo::config {
namespace {

struct ErrorCase {
  const char* name;
  std::string text;
  std::string want;
};

// ASSERT_FALSE returns from this function only, so the caller's loop still goes on to its next
// case. The fields streamed after it are evaluated only when decode did succeed.
void expectError(const ErrorCase& c) {
  SCOPED_TRACE(c.name);
  auto got = decode(c.text);
  ASSERT_FALSE(got.has_value()) << "DbUrl=" << got->DbUrl << " CurrentUserName=" << got->CurrentUserName;
  EXPECT_EQ(got.error().message, c.want);
}

// The character must be passed as the message displays it, because nothing is escaped here: a 0x01
// byte has to arrive as the four characters \x01.
std::string invalid(std::string shown, std::string context) {
  return "invalid character '" + shown + "' " + context;
}

// The context names the step that met the byte. In 01 the number ends after its leading zero, so
// the 1 is reported after a top-level value, and in [01] after an array element. A byte-order mark
// is reported by its first byte alone, 0xEF, displayed as the Latin-1 character of that code, C3
// AF in UTF-8.
TEST(DecodeTest, SyntaxErrorsNameTheCharacterAndWhereItWasMet) {
  // In a literal the first letter picks the word and the rest is compared letter by letter: trx
  // matches t and r, then meets x where u is due.
  const ErrorCase cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}", invalid("\xC3\xAF", "looking for beginning of value")},
      {"bare word", "db_url", invalid("d", "looking for beginning of value")},
      {"single quotes", "{'db_url':1}", invalid("\\'", "looking for beginning of object key string")},
      {"object key not a string", "{db_url:1}", invalid("d", "looking for beginning of object key string")},
      {"comma before first member", "{,}", invalid(",", "looking for beginning of object key string")},
      {"trailing comma in object", "{\"a\":1,}", invalid("}", "looking for beginning of object key string")},
      {"missing colon", "{\"a\" 1}", invalid("1", "after object key")},
      {"equals for colon", "{\"a\"=1}", invalid("=", "after object key")},
      {"missing value", "{\"a\":}", invalid("}", "looking for beginning of value")},
      {"missing comma between members", "{\"a\":1 \"b\":2}", invalid("\"", "after object key:value pair")},
      {"object closed with bracket", "{\"a\":1]", invalid("]", "after object key:value pair")},
      {"missing comma between elements", "[1 2]", invalid("2", "after array element")},
      {"array closed with brace", "[1}", invalid("}", "after array element")},
      {"comma before first element", "[,1]", invalid(",", "looking for beginning of value")},
      {"trailing comma in array", "[1,]", invalid("]", "looking for beginning of value")},
      {"second top-level value", "{} {}", invalid("{", "after top-level value")},
      {"text after literal", "truex", invalid("x", "after top-level value")},
      {"leading zero", "01", invalid("1", "after top-level value")},
      {"leading zero in array", "[01]", invalid("1", "after array element")},
      {"second decimal point", "1.5.3", invalid(".", "after top-level value")},
      {"control byte in string", "{\"db_url\":\"a\x01\"}", invalid("\\x01", "in string literal")},
      {"raw line feed in string", "\"a\nb\"", invalid("\\n", "in string literal")},
      {"raw tab in key", "{\"a\tb\":1}", invalid("\\t", "in string literal")},
      {"unknown escape", "\"\\x\"", invalid("x", "in string escape code")},
      {"escaped single quote", "\"\\'\"", invalid("\\'", "in string escape code")},
      {"upper-case escape", "\"\\N\"", invalid("N", "in string escape code")},
      {"bad hex digit", "\"\\u12g4\"", invalid("g", "in \\u hexadecimal character escape")},
      {"short hex escape", "\"\\u12\"", invalid("\"", "in \\u hexadecimal character escape")},
      {"minus without digit", "-a", invalid("a", "in numeric literal")},
      {"minus then point", "-.5", invalid(".", "in numeric literal")},
      {"plus sign", "+1", invalid("+", "looking for beginning of value")},
      {"point without digit", "1.e5", invalid("e", "after decimal point in numeric literal")},
      {"point then space", "[1. ]", invalid(" ", "after decimal point in numeric literal")},
      {"exponent without digit", "1ex", invalid("x", "in exponent of numeric literal")},
      {"exponent sign without digit", "1E+]", invalid("]", "in exponent of numeric literal")},
      {"double exponent sign", "1e+-1", invalid("-", "in exponent of numeric literal")},
      {"true, expecting r", "tx", invalid("x", "in literal true (expecting 'r')")},
      {"true, expecting u", "trx", invalid("x", "in literal true (expecting 'u')")},
      {"letter case inside literal", "trUe", invalid("U", "in literal true (expecting 'u')")},
      {"true, expecting final e", "tru ", invalid(" ", "in literal true (expecting 'e')")},
      {"false, expecting a", "fx", invalid("x", "in literal false (expecting 'a')")},
      {"false, expecting l", "fax", invalid("x", "in literal false (expecting 'l')")},
      {"false, expecting s", "falx", invalid("x", "in literal false (expecting 's')")},
      {"false, expecting e", "falsy", invalid("y", "in literal false (expecting 'e')")},
      {"null, expecting u", "nil", invalid("i", "in literal null (expecting 'u')")},
      {"null, expecting l", "nux", invalid("x", "in literal null (expecting 'l')")},
      {"null, expecting last l", "nul}", invalid("}", "in literal null (expecting 'l')")},
      {"upper-case literal", "True", invalid("T", "looking for beginning of value")},
      {"comment", "// x\n{}", invalid("/", "looking for beginning of value")},
      {"vertical tab is no white space", "\v{}", invalid("\\v", "looking for beginning of value")},
      {"form feed is no white space", "{}\f", invalid("\\f", "after top-level value")},
      {"syntax error after a type error", "{\"db_url\":1,x}",
       invalid("x", "looking for beginning of object key string")},
      {"first fault wins", "[1 2, x]", invalid("2", "after array element")},
  };
  for (const auto& c : cases) expectError(c);
}

// Running out of text gives one fixed message, with no character to name. A bare 1 would not
// belong here, since a number is complete at its last digit; [1 fails only because the bracket is
// still open. The last text closes two objects and leaves the array and the outer object open.
TEST(DecodeTest, TextEndingEarlyIsUnexpectedEnd) {
  const char* texts[] = {
      "", " ", " \t\r\n ", "{", "{ ", "[", "[ ", "{\"db_url\"", "{\"db_url\" ", "{\"db_url\":",
      "{\"db_url\":\"a\"", "{\"db_url\":\"a\",", "[1,", "[1", "\"abc", "\"\\", "\"\\u", "\"\\u12",
      "t", "tru", "f", "fals", "nul", "-", "1.", "1e", "1e+", "[[[[", "{\"a\":[{\"b\":{}}",
  };
  for (const char* text : texts) {
    // Converted to std::string and printed quoted, so that empty and white-space texts can be told
    // apart in a failure.
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    auto got = decode(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "unexpected end of JSON input");
  }
}

TEST(DecodeTest, OffendingCharacterDisplay) {
  // Each byte is met right after a complete top-level value, except the
  // white-space bytes, which are only invalid inside a string.
  struct Case {
    // Unsigned, because constants from 0x80 up do not fit a signed char and would be refused as
    // narrowing in the braces below.
    unsigned char byte;
    const char* shown;
  };
  // From 0xA1 up, except 0xAD, the byte is shown as a two-byte UTF-8 character. For 0xC3 these are
  // 0xC0 | 3 = 0xC3 and 0x80 | 3 = 0x83.
  const Case afterValue[] = {
      {'x', "x"},           {'~', "~"},           {'"', "\""},          {'\'', "\\'"},
      {'\\', "\\\\"},       {'\a', "\\a"},        {'\b', "\\b"},        {'\f', "\\f"},
      {'\v', "\\v"},        {0x00, "\\x00"},      {0x01, "\\x01"},      {0x1B, "\\x1b"},
      {0x1F, "\\x1f"},      {0x7F, "\\x7f"},      {0x80, "\\u0080"},    {0x9F, "\\u009f"},
      {0xA0, "\\u00a0"},    {0xAD, "\\u00ad"},    {0xA1, "\xC2\xA1"},   {0xAC, "\xC2\xAC"},
      {0xAE, "\xC2\xAE"},   {0xC3, "\xC3\x83"},   {0xEF, "\xC3\xAF"},   {0xFF, "\xC3\xBF"},
  };
  for (const auto& c : afterValue) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    // The literal is complete after four bytes, so the fifth is judged as text after the value.
    // Appending a char, not a C string, keeps the 0x00 case five bytes long.
    auto got = decode(std::string("null") + static_cast<char>(c.byte));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, invalid(c.shown, "after top-level value"));
  }
  // After null these three would be skipped and decoding would succeed. A space is not listed
  // because a string may hold it.
  const Case inString[] = {{'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
  for (const auto& c : inString) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    auto got = decode(std::string("\"") + static_cast<char>(c.byte) + "\"");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, invalid(c.shown, "in string literal"));
  }
}

// The limit is 10000 arrays and objects open at once. The checker adds the new level before
// comparing and refuses without stepping past it, so the character named is the one that opens
// level 10001.
TEST(DecodeTest, NestingDepthLimit) {
  auto nested = [](size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // At the limit the text is well-formed and only the value's kind is wrong.
  auto atLimit = decode(nested(10000, "[", "]"));
  ASSERT_FALSE(atLimit.has_value());
  EXPECT_EQ(atLimit.error().message, "json: cannot unmarshal array into value of type config.Config");

  // Depth is judged as each level opens, so it is reported even where the text is also incomplete.
  // In the mixed case the outer object is level 1, the 4999 pairs reach 9999, the next bracket is
  // level 10000 and still allowed, and the last one is refused.
  const ErrorCase cases[] = {
      {"arrays", nested(10001, "[", "]"), invalid("[", "exceeded max depth")},
      {"objects", nested(10001, "{\"a\":", "}"), invalid("{", "exceeded max depth")},
      {"mixed, unterminated", "{\"x\":" + nested(4999, "[{\"a\":", "") + "[[", invalid("[", "exceeded max depth")},
      {"far too deep", std::string(100000, '['), invalid("[", "exceeded max depth")},
  };
  for (const auto& c : cases) expectError(c);

  // The outer object takes one level, so 9999 arrays inside it just reach the limit. Reading
  // db_url afterwards shows that skipping the arrays ended at the right byte.
  auto member = decode("{\"a\":" + nested(9999, "[", "]") + ",\"db_url\":\"x\"}");
  ASSERT_TRUE(member.has_value()) << member.error().message;
  EXPECT_EQ(member->DbUrl, "x");
}

// The message uses the declared key, so DB_URL in the text is reported as db_url. The first type
// error is kept while reading goes on, and a good string for the same key later does not remove
// it. Values of unknown keys are not looked into, so the number under the db_url nested in x
// raises nothing.
TEST(DecodeTest, TypeErrorsNameTheKindAndTheDeclaredKey) {
  // The literal with the long s is split after \xBF because a hex escape takes in every hex digit
  // that follows, and the E of ER_NAME is one.
  const ErrorCase cases[] = {
      {"number", "{\"db_url\":5432}", "json: cannot unmarshal number into field Config.db_url of type string"},
      {"negative fraction", "{\"db_url\":-1.5e3}",
       "json: cannot unmarshal number into field Config.db_url of type string"},
      {"true", "{\"current_user_name\":true}",
       "json: cannot unmarshal bool into field Config.current_user_name of type string"},
      {"false", "{\"current_user_name\":false}",
       "json: cannot unmarshal bool into field Config.current_user_name of type string"},
      {"array", "{\"db_url\":[\"a\"]}", "json: cannot unmarshal array into field Config.db_url of type string"},
      {"object", "{\"db_url\":{\"db_url\":\"a\"}}",
       "json: cannot unmarshal object into field Config.db_url of type string"},
      {"key in other case named as declared", "{\"DB_URL\":1}",
       "json: cannot unmarshal number into field Config.db_url of type string"},
      {"folded key named as declared", "{\"CURRENT_U\xC5\xBF" "ER_NAME\":[]}",
       "json: cannot unmarshal array into field Config.current_user_name of type string"},
      {"later string does not clear the error", "{\"db_url\":1,\"db_url\":\"postgres://x\"}",
       "json: cannot unmarshal number into field Config.db_url of type string"},
      {"first type error is reported", "{\"db_url\":\"a\",\"current_user_name\":1,\"db_url\":[]}",
       "json: cannot unmarshal number into field Config.current_user_name of type string"},
      {"after skipped members", "{\"x\":[1,{\"db_url\":2}],\"db_url\":{}}",
       "json: cannot unmarshal object into field Config.db_url of type string"},
      {"top-level string", "\"postgres://x\"", "json: cannot unmarshal string into value of type config.Config"},
      {"top-level number", " 0 ", "json: cannot unmarshal number into value of type config.Config"},
      {"top-level true", "true", "json: cannot unmarshal bool into value of type config.Config"},
      {"top-level false", "false", "json: cannot unmarshal bool into value of type config.Config"},
      {"top-level array", "[{\"db_url\":\"a\"}]", "json: cannot unmarshal array into value of type config.Config"},
  };
  for (const auto& c : cases) expectError(c);
}

struct DecodeCase {
  const char* name;
  std::string text;
  std::string dbUrl;
  std::string currentUserName;
};

// Both fields are compared in every case, so a value that lands in the wrong one is noticed.
// ASSERT_TRUE leaves before the fields of a failed result are touched.
void expectDecoded(const DecodeCase& c) {
  SCOPED_TRACE(c.name);
  auto got = decode(c.text);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->DbUrl, c.dbUrl);
  EXPECT_EQ(got->CurrentUserName, c.currentUserName);
}

TEST(DecodeTest, MembersFillTheRecord) {
  const DecodeCase cases[] = {
      {"as written", "{\"db_url\":\"postgres://a\",\"current_user_name\":\"kahya\"}", "postgres://a", "kahya"},
      {"top-level null", "null", "", ""},
      {"null with white space", " \r\n\tnull\n", "", ""},
      {"empty object", "{}", "", ""},
      {"empty object with white space", "\n{ \t}\n", "", ""},
      {"absent key stays empty", "{\"current_user_name\":\"bob\"}", "", "bob"},
      {"white space between tokens", " {\n\t\"db_url\" : \"a\" ,\r\n \"current_user_name\"\t:\"b\" } ", "a", "b"},
      {"other members skipped",
       "{\"x\":{\"db_url\":\"no\"},\"db_url\":\"a\",\"y\":[1,{\"z\":\"}]\"}],\"q\":\"\\\"}\",\"n\":-0.5e+10,"
       "\"t\":true,\"f\":false,\"u\":null,\"current_user_name\":\"b\"}",
       "a", "b"},
      {"other members of wrong kind are no error", "{\"extra\":1,\"db_urls\":[],\"db_ur\":{}}", "", ""},
      {"null leaves field empty", "{\"db_url\":null}", "", ""},
      {"null second time keeps earlier value", "{\"db_url\":\"a\",\"db_url\":null}", "a", ""},
      {"last non-null wins", "{\"db_url\":\"a\",\"db_url\":\"b\",\"db_url\":null}", "b", ""},
      {"empty string overrides", "{\"current_user_name\":\"a\",\"current_user_name\":\"\"}", "", ""},
      {"upper case keys", "{\"DB_URL\":\"a\",\"CURRENT_USER_NAME\":\"b\"}", "a", "b"},
      {"mixed case keys", "{\"Db_Url\":\"a\",\"Current_User_Name\":\"b\"}", "a", "b"},
      {"other case counts as the same key", "{\"db_url\":\"a\",\"DB_url\":\"b\"}", "b", ""},
      {"exact key after other case", "{\"DB_URL\":\"a\",\"db_url\":\"b\"}", "b", ""},
      {"long s folds to s", "{\"current_u\xC5\xBF" "er_name\":\"x\"}", "", "x"},
      {"escaped key", "{\"db\\u005furl\":\"a\",\"\\u0063urrent_user_name\":\"b\"}", "a", "b"},
      {"escaped long s in key", "{\"current_u\\u017fer_name\":\"x\"}", "", "x"},
      {"near-miss keys skipped",
       "{\"db_url \":\"1\",\"db-url\":\"2\",\"dburl\":\"3\",\"db_urI\":\"4\",\"current_user_nam\":\"5\","
       "\"db_ur\xC5\x82\":\"6\",\"\xC4\xB1" "d_url\":\"7\",\"db_url\\u0000\":\"8\"}",
       "", ""},
  };
  for (const auto& c : cases) expectDecoded(c);
}

// The escapes d83d and de00 join to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. When no low
// surrogate follows a high one, the next escape is read again by itself, so d800 d83d de00 gives
// one replacement and then the joined pair.
TEST(DecodeTest, StringValuesAreDecoded) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string json;  // the value of "db_url", quotes included
    std::string want;
  };
  // Invalid bytes are replaced one at a time: E2 82 before z gives two replacement characters, not
  // one. The text with a NUL is built with its length, 3, since a C string would end at the zero
  // byte.
  const Case cases[] = {
      {"plain", "\"postgres://u:p@localhost:5432/db?sslmode=disable\"",
       "postgres://u:p@localhost:5432/db?sslmode=disable"},
      {"empty", "\"\"", ""},
      {"short escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", "\"\\u0041\\u00e9\\u20AC\\u003c\\u003e\\u0026\"", "A\xC3\xA9\xE2\x82\xAC<>&"},
      {"escaped NUL", "\"a\\u0000b\"", std::string("a\0b", 3)},
      {"surrogate pair", "\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"upper-case surrogate pair", "\"\\uD800\\uDC00\"", "\xF0\x90\x80\x80"},
      {"lone high surrogate", "\"\\ud800x\"", fffd + "x"},
      {"lone high surrogate at end", "\"\\udbff\"", fffd},
      {"lone low surrogate", "\"\\udc00\\ud800\"", fffd + fffd},
      {"low before high", "\"\\ude00\\ud83d\\ude00\"", fffd + "\xF0\x9F\x98\x80"},
      {"high then ordinary escape", "\"\\ud800\\u0041\"", fffd + "A"},
      {"high then high then low", "\"\\ud800\\ud83d\\ude00\"", fffd + "\xF0\x9F\x98\x80"},
      {"high then short escape", "\"\\ud800\\n\"", fffd + "\n"},
      {"escaped replacement char", "\"\\ufffd\"", fffd},
      {"valid UTF-8 unchanged", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\x7F\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\x7F"},
      {"raw U+2028", "\"\xE2\x80\xA8\"", "\xE2\x80\xA8"},
      {"stray continuation byte", "\"a\x80z\"", "a" + fffd + "z"},
      {"byte 0xFF", "\"\xFF\"", fffd},
      {"truncated sequence", "\"\xE2\x82z\"", fffd + fffd + "z"},
      {"truncated at closing quote", "\"\xF0\x9F\x98\"", fffd + fffd + fffd},
      {"overlong slash", "\"\xC0\xAF\"", fffd + fffd},
      {"overlong three bytes", "\"\xE0\x80\xAF\"", fffd + fffd + fffd},
      {"encoded surrogate", "\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {"largest code point", "\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode("{\"db_url\":" + c.json + "}");
    // Here a failure leaves the test itself, so the remaining cases are not run.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->DbUrl, c.want);
  }
}

}  // namespace
}  // namespace drumo::config
