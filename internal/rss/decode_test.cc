/*
 * Checks FeedDecoder through its public calls: documents go in whole or in pieces, and the record
 * comes back as dump text that is compared with a literal. Outcome folds success and failure into
 * one string, so a single comparison covers both. The first tests fix which elements and texts
 * reach the record, the next ones what may surround the document element and what is refused. The
 * rest show that the splitting of the input does not change the result, that Done and errors
 * behave as a streaming caller needs, and that each bound is exact.
 */
#include "internal/rss/decode.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/rss_document.h"

namespace drumo::rss {
namespace {

// Follows the calling order a caller must keep: Write until the first error, then Finish once and
// only if no Write failed. chunk_size must be above zero, or the loop would not advance on a body
// that has bytes. An empty body makes no Write at all, so Finish alone decides its outcome.
Result<RSSFeed> DecodeInChunks(std::string_view body, size_t chunk_size) {
  FeedDecoder decoder;
  for (size_t at = 0; at < body.size(); at += chunk_size) {
    if (Status s = decoder.Write(body.substr(at, chunk_size)); !s) return s.error();
  }
  return decoder.Finish();
}

// The step is larger than the body, so the loop makes a single Write that holds all of it. The
// other tests take this as the reference result.
Result<RSSFeed> Decode(std::string_view body) { return DecodeInChunks(body, body.size() + 1); }

// An error always starts with "error" and a dump with "channel", so a wanted dump cannot match a
// failure by accident. SplitsDoNotMatter relies on that prefix to tell the two apart.
std::string Outcome(const Result<RSSFeed>& r) {
  return r ? testing::DumpFeed(*r) : "error: " + r.error().message;
}

// A file that cannot be opened gives an empty string here and no failure, so a test that depends
// on a fixture has to check for that itself. Binary mode keeps the line ends as they are in the
// file, which matters because the decoder normalises them.
std::string ReadFixture(std::string_view name) {
  std::ifstream in(std::string(DRUMO_SOURCE_DIR "/tests/data/feeds/") + std::string(name),
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A channel holding the given children.
std::string Channel(std::string_view children) {
  return "<rss><channel>" + std::string(children) + "</channel></rss>";
}

// A channel with one item holding the given children.
std::string Item(std::string_view children) {
  return Channel("<item>" + std::string(children) + "</item>");
}

struct Case {
  const char* name;
  std::string body;
  std::string want;  // the Dump of the record
};

// The dump of a record with no channel field set and no item. It is what a well-formed document
// without a channel yields, since the decoder does not treat that as an error, and it is also the
// first line of what WantItem builds.
const std::string kEmpty = "channel title=[] link=[] description=[]\n";

// Expects an untouched channel line followed by one item line. A case with two items therefore
// appends the second line by hand; calling this twice would repeat the channel line.
std::string WantItem(std::string_view title, std::string_view link = "",
                     std::string_view description = "", std::string_view pub_date = "") {
  return kEmpty + "item title=[" + std::string(title) + "] link=[" + std::string(link) +
         "] description=[" + std::string(description) + "] pubDate=[" + std::string(pub_date) +
         "]\n";
}

// The two documents that are not RSS 2.0 decode without an error. In RSS 1.0 the items stand
// beside the channel, at a level where only a channel is looked for, so they are skipped and just
// the channel's fields arrive. In Atom no channel is met, and the record stays empty.
TEST(FeedDecoderTest, FixtureDocuments) {
  const Case cases[] = {
      {"RSS 2.0", ReadFixture("decode_rss2.xml"),
       "channel title=[Example &amp; Co] link=[https://example.com/] "
       "description=[News <b>&amp;</b> notes]\n"
       "item title=[First] link=[https://example.com/1] description=[Hello !] "
       "pubDate=[Mon, 02 Jan 2006 15:04:05 +0000]\n"
       "item title=[Second] link=[https://example.com/2] description=[] "
       "pubDate=[\n        Tue, 03 Jan 2006 10:00:00 +0000\n      ]\n"
       "item title=[Second] link=[https://example.com/2] description=[] "
       "pubDate=[\n        Tue, 03 Jan 2006 10:00:00 +0000\n      ]\n"},
      {"RSS 1.0 items are siblings of the channel", ReadFixture("decode_rss1.xml"),
       "channel title=[RSS one] link=[https://example.org/] "
       "description=[Items are siblings of the channel]\n"},
      {"Atom has no channel", ReadFixture("decode_atom.xml"), kEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops at a missing fixture, which would otherwise show up as a confusing decoding error for
    // an empty body.
    ASSERT_FALSE(c.body.empty());
    EXPECT_EQ(Outcome(Decode(c.body)), c.want);
  }
}

// Fixes which elements count at which depth. The document element may have any name, but a channel
// must be its direct child, an item a direct child of the channel, and a field a direct child of
// either. In the source case the title and link sit one level too deep: the skip depth runs 1, 2,
// 1, 2, 1, 0, and the item ends with no field set.
TEST(FeedDecoderTest, Mapping) {
  const Case cases[] = {
      {"any document element", "<anything><channel><title>T</title></channel></anything>",
       "channel title=[T] link=[] description=[]\n"},
      {"channel must be a direct child", "<rss><wrap><channel><title>T</title></channel></wrap></rss>",
       kEmpty},
      {"items outside a channel are not read", "<rss><item><title>T</title></item></rss>", kEmpty},
      {"fields must be direct children", Item("<source><title>S</title><link>L</link></source>"),
       WantItem("")},
      {"channel image is skipped",
       Channel("<image><title>I</title><link>L</link></image><item/>"), WantItem("")},
      {"names are case-sensitive", Item("<Title>a</Title><pubdate>b</pubdate><LINK>c</LINK>"),
       WantItem("")},
      {"prefixes are ignored, declared or not",
       Item("<dc:title>A</dc:title><x:link>L</x:link><y:pubDate>P</y:pubDate>"),
       WantItem("A", "L", "", "P")},
      {"channel fields and items", Channel("<title>C</title><item><title>I</title></item>"),
       "channel title=[C] link=[] description=[]\n"
       "item title=[I] link=[] description=[] pubDate=[]\n"},
      {"empty channel", "<rss><channel/></rss>", kEmpty},
      {"empty document element", "<rss/>", kEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that fails to decode gives an error string here, so this also checks that the
    // document was accepted.
    EXPECT_EQ(Outcome(Decode(c.body)), c.want);
  }
}

// Fixes which characters of a field survive. In the first case "Hello " is gathered, text is
// switched off while the nested b is open, and "!" is appended after it closes. References are
// replaced in one pass, so a doubly escaped ampersand keeps its second layer. Raw line ends turn
// into LF before references are resolved, which is why a CR written as a character reference stays
// a CR.
TEST(FeedDecoderTest, Text) {
  const Case cases[] = {
      {"nested element text is dropped", Item("<description>Hello <b>world</b>!</description>"),
       WantItem("", "", "Hello !")},
      {"deeply nested text is dropped",
       Item("<description>a<p>b<i>c</i>d</p>e</description>"), WantItem("", "", "ae")},
      {"comments and processing instructions are dropped",
       Item("<title>a<!-- c -->b<?pi x?>c</title>"), WantItem("abc")},
      {"CDATA is literal and joined",
       Item("<title>x<![CDATA[<b>&amp;</b>]]>y<![CDATA[]]>z</title>"), WantItem("x<b>&amp;</b>yz")},
      {"references are replaced once",
       Item("<title>&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&amp;amp;</title>"),
       WantItem("<>&'\"AB&amp;")},
      {"whitespace is kept", Item("<title>  two  spaces\t</title>"), WantItem("  two  spaces\t")},
      {"indented date keeps its lines",
       Item("<pubDate>\n    Mon, 02 Jan 2006 15:04:05 GMT\n  </pubDate>"),
       WantItem("", "", "", "\n    Mon, 02 Jan 2006 15:04:05 GMT\n  ")},
      {"line ends become LF", Item("<title>a\r\nb\rc\n\r\nd\r</title>"), WantItem("a\nb\nc\n\nd\n")},
      {"line ends in CDATA become LF", Item("<title><![CDATA[a\r\nb\rc]]></title>"),
       WantItem("a\nb\nc")},
      {"a referenced CR stays", Item("<title>a&#13;&#10;b&#xD;</title>"), WantItem("a\r\nb\r")},
      {"attributes are ignored", Item("<title lang=\"en\" a='&lt;'>T</title>"), WantItem("T")},
      {"multi-byte text", Item("<title>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</title>"),
       WantItem("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(Decode(c.body)), c.want);
  }
}

// The last occurrence of a field replaces the earlier text even when it is empty. That gives the
// atom:link case its result: the prefix is ignored, the address sits in an attribute that is not
// read, and so an empty text overwrites the channel's link. Two channels write to one record: the
// title becomes B, the empty description is stored, the link L stays because the second channel
// has none, and the items line up in document order.
TEST(FeedDecoderTest, RepeatedElements) {
  const Case cases[] = {
      {"second title wins", Item("<title>one</title><title>two</title>"), WantItem("two")},
      {"dc:title after title wins", Item("<title>plain</title><dc:title>dc</dc:title>"),
       WantItem("dc")},
      {"an empty last occurrence wins", Item("<title>one</title><title/>"), WantItem("")},
      {"atom:link empties the channel link",
       Channel("<link>https://example.com/</link><atom:link href=\"https://example.com/feed\"/>"),
       kEmpty},
      {"duplicate items are all kept", Channel("<item><title>a</title></item><item><title>a</title></item>"),
       WantItem("a") + "item title=[a] link=[] description=[] pubDate=[]\n"},
      {"second channel merges",
       "<rss><channel><title>A</title><link>L</link><item><title>1</title></item></channel>"
       "<channel><title>B</title><description></description><item><title>2</title></item>"
       "</channel></rss>",
       "channel title=[B] link=[L] description=[]\n"
       "item title=[1] link=[] description=[] pubDate=[]\n"
       "item title=[2] link=[] description=[] pubDate=[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(Decode(c.body)), c.want);
  }
}

// What stands around the document element must not change the record. White space before an XML
// declaration is not well-formed XML but is accepted here. Entity declarations pass as long as
// nothing in the document element refers to them; Rejected holds the same declarations with a
// reference added. After the end tag of the document element nothing is read, so even invalid
// bytes or a second document do no harm.
TEST(FeedDecoderTest, PassedOver) {
  const std::string doc = "<rss><channel><title>T</title></channel></rss>";
  const std::string want = "channel title=[T] link=[] description=[]\n";
  const Case cases[] = {
      {"no declaration", doc, want},
      {"UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + doc, want},
      {"utf-8", "<?xml version='1.0' encoding='utf-8'?>" + doc, want},
      {"mixed case encoding", "<?xml version=\"1.0\" encoding=\"Utf-8\"?>" + doc, want},
      {"no encoding", "<?xml version=\"1.0\"?>" + doc, want},
      {"standalone", "<?xml version=\"1.0\" standalone=\"yes\"?>" + doc, want},
      {"byte order mark", "\xEF\xBB\xBF" + doc, want},
      {"line break before the declaration", "\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + doc, want},
      {"spaces, tabs, CR and LF before the declaration", " \t\r\n <?xml version='1.0'?>" + doc, want},
      {"byte order mark and white space before the declaration",
       "\xEF\xBB\xBF\r\n<?xml version=\"1.0\" encoding=\"utf-8\"?>" + doc, want},
      {"byte order mark and white space before the element", "\xEF\xBB\xBF  " + doc, want},
      {"comments, PIs and whitespace first", "\n<!-- c --><?pi x?>\n  " + doc, want},
      {"external DTD",
       "<!DOCTYPE rss PUBLIC \"-//Netscape Communications//DTD RSS 0.91//EN\" "
       "\"http://my.netscape.com/publish/formats/rss-0.91.dtd\">" + doc,
       want},
      {"internal DTD without entities",
       "<!DOCTYPE rss [<!ELEMENT rss ANY><!ATTLIST rss version CDATA #IMPLIED>"
       "<!ENTITY % p \"x\">]>" + doc,
       want},
      {"parameter entity reference",
       "<!DOCTYPE rss [<!ENTITY % ext SYSTEM \"ext.dtd\"> %ext;]>" + doc, want},
      {"unused entity declaration",
       "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY foo \"bar\">]>" + doc, want},
      {"several unused declarations, nested, external and unparsed",
       "<!DOCTYPE rss [<!ENTITY a \"x\"><!ENTITY b \"&a;&a;<i>&amp;</i>\">"
       "<!ENTITY e SYSTEM \"file:///etc/passwd\"><!NOTATION n SYSTEM \"n\">"
       "<!ENTITY u SYSTEM \"u.bin\" NDATA n><!ENTITY % p \"y\">]>" + doc,
       want},
      {"predefined references and a declared entity of that name",
       "<!DOCTYPE rss [<!ENTITY amp \"&#38;#38;\"><!ENTITY foo \"bar\">]>"
       "<rss v=\"&lt;&#65;&amp;\"><channel><title a='&quot;'>a&amp;b&#x43;</title></channel>"
       "</rss>",
       "channel title=[a&bC] link=[] description=[]\n"},
      // Defaults in the DTD are part of what is passed over; their expansion
      // is bounded like any other.
      {"declared entity in an attribute default",
       "<!DOCTYPE rss [<!ENTITY foo \"bar\"><!ATTLIST rss v CDATA \"&foo;\">]>" + doc, want},
      {"text after the end tag", doc + "trailing garbage <<<", want},
      {"invalid bytes after the end tag", doc + "\xFF\xFE\x00", want},
      {"a second document element", doc + "<rss><channel><title>X</title></channel></rss>", want},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(Decode(c.body)), c.want);
  }
}

// Lists documents that must fail as a whole: a record filled before the error is not handed out.
// Several cases put the error in a skipped element or in an attribute, since input the record does
// not use still has to be well-formed and free of references to declared entities.
TEST(FeedDecoderTest, Rejected) {
  const std::string doc = "<rss><channel><title>T</title></channel></rss>";
  // Each level names the one below it ten times, so lol9 stands for 10 to the ninth copies of a
  // three-byte text, 3,000,000,000 bytes if it were expanded. The document itself stays tiny.
  const std::string billion_laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
      "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
      "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
      "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
      "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
      "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
      "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">"
      "]><rss><channel><title>&lol9;</title></channel></rss>";
  // Harmless by itself: PassedOver accepts such a declaration when it is unused. In the cases
  // below it is the reference that must cause the failure.
  const std::string foo = "<!DOCTYPE rss [<!ENTITY foo \"bar\">]>";
  std::string laughs_in_attribute = billion_laughs;
  // The DTD has no such tag, so the first match is the document element's start tag. The reference
  // then sits in an attribute, which is met before the one in the title.
  laughs_in_attribute.replace(laughs_in_attribute.find("<rss>"), 5, "<rss v=\"&lol9;\">");
  // This expansion grows without nesting: 10,000 references to a text of 100,000 bytes make
  // 1,000,000,000 bytes from a document of roughly 150,000. A limit on nested entities alone would
  // not stop it.
  const std::string big = "<!ENTITY big \"" + std::string(100000, 'x') + "\">";
  std::string many_bigs;
  for (int i = 0; i < 10000; ++i) many_bigs += "&big;";
  // There is no wanted text, because only the refusal is checked and not its wording. Bodies that
  // hold NUL bytes are built with an explicit length, as a plain literal would end at the first
  // NUL.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty body", ""},
      {"only whitespace", " \n\t"},
      {"only a byte order mark and white space", "\xEF\xBB\xBF\r\n"},
      {"only part of a byte order mark", "\xEF\xBB"},
      {"part of a byte order mark before the element", "\xEF\xBB" + doc},
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + doc},
      {"byte order mark after white space", "\n\xEF\xBB\xBF" + doc},
      {"byte order mark, white space, byte order mark", "\xEF\xBB\xBF \xEF\xBB\xBF" + doc},
      {"form feed before the declaration", "\f<?xml version=\"1.0\"?>" + doc},
      {"text after white space", " text" + doc},
      {"white space before version 1.1", "\n<?xml version=\"1.1\"?>" + doc},
      {"white space before ISO-8859-1",
       "\xEF\xBB\xBF\n<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + doc},
      {"UTF-16 byte order mark after white space", std::string("\n\xFF\xFE<\0r\0/\0>\0", 11)},
      {"UTF-16LE after white space", std::string("\n<\0r\0/\0>\0", 9)},
      {"only a declaration and a comment", "<?xml version=\"1.0\"?><!-- no element -->"},
      {"unclosed document element", "<rss><channel><title>T</title>"},
      {"end inside a tag", "<rss><channel"},
      {"mismatched tag", "<rss><channel></rss></channel>"},
      {"unexpected end tag", "</rss>"},
      {"text before the document element", "text" + doc},
      {"malformed attribute", "<rss version=2.0></rss>"},
      {"malformed comment", "<rss><!-- a -- b --></rss>"},
      {"]]> in text", Item("<title>a]]>b</title>")},
      {"version 1.1", "<?xml version=\"1.1\"?>" + doc},
      {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + doc},
      {"ISO-8859-1 with ASCII text only", "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><rss/>"},
      {"UTF-16 declared", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + doc},
      {"UTF-16LE with byte order mark", std::string("\xFF\xFE<\0r\0/\0>\0", 10)},
      {"UTF-16BE with byte order mark", std::string("\xFE\xFF\0<\0r\0/\0>", 10)},
      {"UTF-16LE without byte order mark", std::string("<\0r\0/\0>\0", 8)},
      {"UTF-16BE without byte order mark", std::string("\0<\0r\0/\0>", 8)},
      {"invalid UTF-8 mid-title", Item("<title>ab\xC3(cd</title>")},
      {"Latin-1 byte", Item("<title>caf\xE9</title>")},
      {"overlong UTF-8", Item("<title>\xC0\xAF</title>")},
      {"UTF-8 surrogate", Item("<title>\xED\xA0\x80</title>")},
      {"UTF-8 beyond U+10FFFF", Item("<title>\xF4\x90\x80\x80</title>")},
      {"raw U+FFFE", Item("<title>\xEF\xBF\xBE</title>")},
      {"raw control character", Item("<title>\x01</title>")},
      {"raw NUL", Item(std::string("<title>\0</title>", 16))},
      {"reference to NUL", Item("<title>&#0;</title>")},
      {"reference to a control character", Item("<title>&#1;</title>")},
      {"reference to a surrogate", Item("<title>&#xD800;</title>")},
      {"reference to U+FFFF", Item("<title>&#xFFFF;</title>")},
      {"reference beyond U+10FFFF", Item("<title>&#x110000;</title>")},
      {"reference without semicolon", Item("<title>&#65</title>")},
      {"HTML entity", Item("<title>a&nbsp;b</title>")},
      {"HTML entity with an external DTD",
       "<!DOCTYPE rss SYSTEM \"rss.dtd\">" + Item("<title>a&nbsp;b</title>")},
      {"HTML entity in a skipped element", Item("<category>&nbsp;</category>")},
      {"entity declared in the DTD",
       "<!DOCTYPE rss [<!ENTITY nbsp \"&#160;\">]>" + Item("<title>a&nbsp;b</title>")},
      {"entity declared after a parameter entity reference",
       "<!DOCTYPE rss [<!ENTITY % ext SYSTEM \"ext.dtd\"> %ext; <!ENTITY nbsp \"&#160;\">]>" +
           Item("<title>a&nbsp;b</title>")},
      {"external entity", "<!DOCTYPE rss [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" +
                              Item("<title>&e;</title>")},
      {"billion laughs", billion_laughs},
      {"declared entity in a channel title",
       "<?xml version=\"1.0\"?>" + foo + "<rss><channel><title>&foo;</title></channel></rss>"},
      {"declared entity in a skipped element", foo + Item("<category>&foo;</category>")},
      {"declared entity between fields", foo + Channel("&foo;<title>T</title>")},
      {"declared entity holding markup",
       "<!DOCTYPE rss [<!ENTITY t \"<title>x</title>\">]>" + Channel("&t;")},
      {"declared entity in an attribute", foo + "<rss v=\"&foo;\"><channel/></rss>"},
      {"declared entity in an attribute of a skipped element",
       foo + Item("<category domain='a&foo;b'>c</category>")},
      {"declared entity deep in a skipped element",
       foo + Item("<media:group><media:content><media:title>&foo;</media:title>"
                  "</media:content></media:group>")},
      {"declared entity in an attribute deep in a skipped element",
       foo + Item("<media:group><media:content url='&foo;'/></media:group>")},
      {"undeclared entity in an attribute with an external DTD",
       "<!DOCTYPE rss SYSTEM \"rss.dtd\"><rss v=\"&nbsp;\"><channel/></rss>"},
      {"unparsed entity",
       "<!DOCTYPE rss [<!NOTATION n SYSTEM \"n\"><!ENTITY u SYSTEM \"u.bin\" NDATA n>]>" +
           Item("<title>&u;</title>")},
      {"billion laughs in an attribute", laughs_in_attribute},
      {"quadratic blowup in text", "<!DOCTYPE rss [" + big + "]>" + Item("<title>" + many_bigs + "</title>")},
      {"quadratic blowup in an attribute",
       "<!DOCTYPE rss [" + big + "]><rss v=\"" + many_bigs + "\"><channel/></rss>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a variable so that a document accepted by mistake shows its record in the failure
    // message.
    Result<RSSFeed> r = Decode(c.body);
    EXPECT_FALSE(r) << Outcome(r);
  }
}

// Expat may cut text or tokens anywhere; no split of the body may change the
// outcome.
TEST(FeedDecoderTest, SplitsDoNotMatter) {
  // Accepted and refused documents are mixed. They hold sequences that a cut can fall into: a byte
  // order mark, a CR LF pair, a multi-byte character, a reference, a CDATA section, a declaration,
  // and white space before the declaration.
  const std::string bodies[] = {
      ReadFixture("decode_rss2.xml"),
      "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?><rss><channel><title>a\r\nb\r"
      "\xC3\xA9\xF0\x9F\x98\x80&amp;&#x1F600;<![CDATA[x\r\ny]]><b>n</b>z</title></channel></rss>"
      "junk",
      Item("<title>ab\xC3(cd</title>"),
      Item("<title>&nbsp;</title>"),
      "<?xml version=\"1.1\"?><rss/>",
      "\xEF\xBB\xBF \r\n\t<?xml version='1.0' encoding='UTF-8'?><rss><channel><title>T</title>"
      "</channel></rss>",
      "\r\n<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss/>",
      "\n\xEF\xBB\xBF<rss/>",
      "\xEF\xBB\xBF\xEF\xBB\xBF<rss/>",
      std::string("\xFF\xFE<\0r\0/\0>\0", 10),
      "<rss><channel>",
      "<!DOCTYPE rss [<!ENTITY foo \"bar\">]><rss v='&lt;'><channel><title a='&#65;'>t&amp;"
      "</title></channel></rss>",
      "<!DOCTYPE rss [<!ENTITY foo \"bar\">]><rss><channel><title a='&foo;'>t</title></channel>"
      "</rss>",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const std::string want = Outcome(Decode(body));
    // The bound is inclusive, so the first and last rounds hand over one empty piece, which must
    // change nothing either.
    for (size_t split = 0; split <= body.size(); ++split) {
      FeedDecoder decoder;
      Status first = decoder.Write(std::string_view(body).substr(0, split));
      // The second piece is written only if the first was accepted, and Finish is called only if
      // both were; otherwise the first error stands as the result.
      Status second = first ? decoder.Write(std::string_view(body).substr(split)) : first;
      Result<RSSFeed> r = second ? decoder.Finish() : Result<RSSFeed>(second.error());
      // rfind from position 0 tests for a prefix: any want that does not begin with "error" calls
      // for a record. For a refused body only the refusal is compared, not the message.
      EXPECT_EQ(r.has_value(), want.rfind("error", 0) != 0) << "split at " << split;
      if (r) {
        EXPECT_EQ(testing::DumpFeed(*r), want) << "split at " << split;
      }
    }
    // Single bytes put a cut at every position in the same run, which the two-piece loop above
    // does not do.
    const Result<RSSFeed> bytewise = DecodeInChunks(body, 1);
    EXPECT_EQ(bytewise ? testing::DumpFeed(*bytewise) : "error",
              want.rfind("error", 0) == 0 ? "error" : want);
  }
}

// Long markup that arrives in pieces is held back until enough has come;
// what is held is read at the latest when the body ends.
TEST(FeedDecoderTest, LongMarkupInPieces) {
  // The tag is 200,012 bytes long, more than the largest chunk below, so it reaches the decoder in
  // at least two pieces at each chunk size.
  const std::string tag = "<title a='" + std::string(200000, 'a') + "'>";
  // The three bodies end differently. The first has the title T, the second replaces T with an
  // empty title, and the third fails on an undeclared entity in the tag after the long one. Each
  // shows that what follows or precedes the held markup is still read in order.
  const std::string bodies[] = {
      "<rss><channel>" + tag + "T</title></channel></rss>",
      "<rss><channel><title>T</title>" + tag + "</title></channel></rss>",
      "<rss><channel>" + tag + "T</title><title a='&nbsp;'/></channel></rss>",
  };
  for (const std::string& body : bodies) {
    const std::string want = Outcome(Decode(body));
    for (size_t chunk : {size_t{1}, size_t{1000}, size_t{16384}, size_t{150000}}) {
      SCOPED_TRACE(chunk);
      // Stricter than SplitsDoNotMatter: the error message is part of the outcome, so its wording
      // must be the same for each chunk size too.
      EXPECT_EQ(Outcome(DecodeInChunks(body, chunk)), want);
    }
  }
}

// The caller stops fetching once the record is complete, so the end tag must
// be recognised as soon as its ">" is in, with nothing after it.
TEST(FeedDecoderTest, DoneRightAtTheDocumentElementsEndTag) {
  const std::string doc = "\n<rss><channel><title>T</title></channel></rss>";
  FeedDecoder decoder;
  // Holds back just the final ">", so the record already has its title but the document element is
  // still open.
  ASSERT_TRUE(decoder.Write(doc.substr(0, doc.size() - 1)));
  EXPECT_FALSE(decoder.Done());
  ASSERT_TRUE(decoder.Write(">"));
  EXPECT_TRUE(decoder.Done());
  // Malformed input after the end is accepted and ignored, and the record that Finish returns is
  // unaffected. A caller may thus pass on bytes that were already under way.
  EXPECT_TRUE(decoder.Write("<junk"));
  EXPECT_EQ(Outcome(decoder.Finish()), "channel title=[T] link=[] description=[]\n");

  // An empty-element tag opens and closes the document element at once, so it has to complete the
  // record as well.
  FeedDecoder empty_element;
  ASSERT_TRUE(empty_element.Write("<rss/>"));
  EXPECT_TRUE(empty_element.Done());
}

TEST(FeedDecoderTest, ErrorsAreFinal) {
  FeedDecoder decoder;
  ASSERT_TRUE(decoder.Write("<rss><channel><title>"));
  EXPECT_FALSE(decoder.Write("&nbsp;"));
  // These bytes would close the document properly, but the earlier error must stay. Finish then
  // returns an error too, and no partly filled record.
  EXPECT_FALSE(decoder.Write("</title></channel></rss>"));
  EXPECT_FALSE(decoder.Finish());
}

// Nesting, one field's text and the number of items are bounded; each bound
// holds exactly and fails one past it, wherever the excess sits.
TEST(FeedDecoderTest, DocumentLimits) {
  // Builds depth nested elements of one name around inner. The caller adds whatever elements
  // already stand around them: inside Item, depth - 3 more reach the limit exactly.
  auto nest = [](size_t depth, std::string_view inner = "", const std::string& name = "x") {
    std::string out;
    for (size_t i = 0; i < depth; ++i) out += "<" + name + ">";
    out += inner;
    for (size_t i = 0; i < depth; ++i) out += "</" + name + ">";
    return out;
  };
  // Elements of n distinct names, each with an attribute of another.
  auto names = [](size_t n) {
    std::string out;
    // Each element brings two new names, its own and its attribute's, hence the step of 2:
    // names(1000) writes 500 elements with 1,000 distinct names.
    for (size_t i = 0; i < n; i += 2) {
      out += "<e" + std::to_string(i) + " a" + std::to_string(i) + "=''/>";
    }
    return out;
  };
  auto items = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "<item/>";
    return out;
  };
  const size_t depth = BoundedExpat::kMaxDepth;
  // Exactly the longest text one field may have. At 1 MiB it is far below the 16 MiB allowed for a
  // whole record, so the title cases meet the field's bound and not the record's.
  const std::string text(FeedDecoder::kMaxFieldBytes, 't');
  // In the longest-markup cases the quotes and tag around the attribute value take 12 bytes, 9
  // before it and 3 after, so a value of kMaxTokenBytes - 12 fills the bound and one more byte
  // passes it. The CDATA case splits a text of the full length into 10 bytes and the rest, showing
  // that the bound is on the sum of a field's pieces.
  const struct {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      // rss, channel and item are open around an item's child.
      {"deepest nesting in an item's child", Item(nest(depth - 3)), true},
      {"one level deeper", Item(nest(depth - 2)), false},
      {"too deep under the document element", "<rss>" + nest(depth) + "</rss>", false},
      {"too deep inside a title", Item("<title>" + nest(depth) + "</title>"), false},
      {"longest title", Item("<title>" + text + "</title>"), true},
      {"title one byte longer", Item("<title>" + text + "x</title>"), false},
      {"channel description one byte longer",
       Channel("<description>" + text + "x</description>"), false},
      {"longest title in pieces of CDATA",
       Item("<title><![CDATA[" + text.substr(0, 10) + "]]>" + text.substr(10) + "</title>"), true},
      {"text of a skipped element is not counted", Item("<junk>" + text + "x</junk>"), true},
      {"most items", Channel(items(FeedDecoder::kMaxItems)), true},
      {"one item more", Channel(items(FeedDecoder::kMaxItems + 1)), false},
      {"one item more over two channels",
       "<rss><channel>" + items(FeedDecoder::kMaxItems) + "</channel><channel><item/></channel></rss>",
       false},
      {"a start tag of the longest markup",
       Item("<junk a='" + std::string(BoundedExpat::kMaxTokenBytes - 12, 'a') + "'/>"), true},
      {"one byte longer",
       Item("<junk a='" + std::string(BoundedExpat::kMaxTokenBytes - 11, 'a') + "'/>"), false},
      // What expat keeps for the document: names met, open elements.
      {"a thousand distinct element and attribute names", Item(names(1000)), true},
      {"a million distinct element and attribute names", Item(names(1000000)), false},
      {"deepest nesting of names of 1 KiB", Item(nest(depth - 3, "", std::string(1024, 'n'))),
       true},
      {"deepest nesting of names of 16 KiB", Item(nest(depth - 3, "", std::string(16384, 'n'))),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs whole and in pieces of 4,096 bytes, because a bound must give the same answer
    // however the document arrives.
    EXPECT_EQ(Decode(c.body).has_value(), c.ok);
    EXPECT_EQ(DecodeInChunks(c.body, 4096).has_value(), c.ok);
  }
}

// Expat keeps the whole internal subset and checks each attribute
// definition against the earlier ones; both are bounded, and the refusal
// comes as soon as the bound is passed, before the subset ends.
TEST(FeedDecoderTest, InternalSubsetIsBounded) {
  const std::string doc = "<rss><channel><title>T</title></channel></rss>";
  // An internal subset of size bytes from its "[" up to the closing ">".
  auto subset = [&doc](size_t size) {
    // Nine bytes are fixed: the opening bracket, four to open the comment, three to close it, and
    // the closing bracket. size must be at least 9, as the subtraction is unsigned and would wrap.
    return "<!DOCTYPE rss [<!--" + std::string(size - 9, 'c') + "-->]>" + doc;
  };
  // Puts n definitions with distinct names a0, a1 and so on into one list, so that each counts as
  // a new one.
  auto definitions = [&doc](size_t n) {
    std::string out = "<!DOCTYPE rss [<!ATTLIST item";
    for (size_t i = 0; i < n; ++i) out += " a" + std::to_string(i) + " CDATA 'v'";
    return out + ">]>" + doc;
  };
  const std::string realistic =
      "<!DOCTYPE rss [<!ENTITY nbsp \"&#160;\"><!ENTITY copy \"&#169;\">"
      "<!ENTITY mdash \"&#8212;\"><!ATTLIST rss version CDATA #IMPLIED>]>" + doc;
  const size_t most = BoundedExpat::kMaxInternalSubsetBytes;
  // In the last case substr(15) cuts off the opening of the DOCTYPE, up to and including its
  // bracket, so a full list follows one that already holds a definition. The total is one past the
  // bound, although neither list is.
  const struct {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"a few unused entity declarations and an attribute list", realistic, true},
      {"the longest internal subset", subset(most), true},
      {"one byte longer", subset(most + 1), false},
      {"the most attribute definitions", definitions(BoundedExpat::kMaxAttributeDefinitions), true},
      {"one more", definitions(BoundedExpat::kMaxAttributeDefinitions + 1), false},
      {"one more over two lists",
       "<!DOCTYPE rss [<!ATTLIST a x CDATA #IMPLIED>" +
           definitions(BoundedExpat::kMaxAttributeDefinitions).substr(15),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.body).has_value(), c.ok);
    EXPECT_EQ(DecodeInChunks(c.body, 4096).has_value(), c.ok);
  }

  FeedDecoder decoder;
  // The subset is left open on purpose: the refusal has to come from Write, without waiting for
  // the closing bracket or for Finish.
  ASSERT_TRUE(decoder.Write("<!DOCTYPE rss ["));
  std::string declarations;
  // One hundred values of 1,000 bytes make more than 100,000 bytes of declarations, none of them
  // referred to.
  for (int i = 0; i < 100; ++i) {
    declarations += "<!ENTITY e" + std::to_string(i) + " '" + std::string(1000, 'v') + "'>";
  }
  EXPECT_FALSE(decoder.Write(declarations)) << "an unfinished subset past the bound";
}

TEST(FeedDecoderTest, RecordSizeIsCapped) {
  // Items count at their in-memory size, text at its length.
  const std::string items =
      Channel("<item><title>" + std::string(100, 'x') + "</title></item><item/><item/>");
  // The caps use sizeof so that they follow the layout of RSSItem. The title comes first, and the
  // running count is one item, plus 100 bytes, plus an item, plus an item. In both failing cases
  // it is therefore the third item that passes the cap, even where the cap is short by a single
  // byte.
  const struct {
    const char* name;
    size_t cap;
    bool ok;
  } cases[] = {
      {"exactly at the cap", 3 * sizeof(RSSItem) + 100, true},
      {"one byte of text too many", 3 * sizeof(RSSItem) + 99, false},
      {"one item too many", 2 * sizeof(RSSItem) + 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedDecoder decoder(c.cap);
    Status s = decoder.Write(items);
    // Finish runs only when Write succeeded, and a failure in either counts as a refusal.
    EXPECT_EQ(s.ok() && decoder.Finish().has_value(), c.ok);
  }
}

}  // namespace
}  // namespace drumo::rss
