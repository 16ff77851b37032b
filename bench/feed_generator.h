// Deterministic synthetic RSS documents for the decoder benchmarks, made
// piece by piece so that a document of any size never has to sit in memory.
#pragma once

#include <cstddef>
#include <string>

namespace drumo::bench {

class FeedGenerator {
 public:
  /// A document of about target_bytes; every item carries skipped_blocks
  /// blocks of elements the decoder skips (media groups, categories,
  /// content:encoded markup) besides its title, link, description, date.
  FeedGenerator(size_t target_bytes, int skipped_blocks)
      : targetBytes_(target_bytes), skippedBlocks_(skipped_blocks) {}

  /// Appends the next piece (the head, one item, or the tail) to out;
  /// false once the tail has been appended.
  bool Next(std::string& out) {
    if (done_) return false;
    const size_t before = out.size();
    if (items_ == 0 && produced_ == 0) {
      out +=
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<rss version=\"2.0\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
          "xmlns:media=\"http://search.yahoo.com/mrss/\" "
          "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n<channel>\n"
          "  <title>Synthetic &amp;amp; Co &#8211; news</title>\n"
          "  <link>https://example.com/</link>\n"
          "  <description>A generated feed for benchmarks</description>\n"
          "  <image><title>Logo</title><link>https://example.com/</link>"
          "<url>https://example.com/logo.png</url></image>\n";
    } else if (produced_ < targetBytes_) {
      AppendItem(out);
    } else {
      out += "</channel>\n</rss>\n";
      done_ = true;
    }
    produced_ += out.size() - before;
    return true;
  }

 private:
  void AppendItem(std::string& out) {
    const std::string n = std::to_string(items_++);
    out += "  <item>\n    <title>Item " + n + ": Tom &amp;amp; Jerry &#8211; part " + n +
           "</title>\n    <link>https://example.com/posts/" + n +
           "?ref=rss&amp;utm=feed</link>\n    <dc:creator>Author " + n + "</dc:creator>\n";
    if (items_ % 2 == 0) {
      out += "    <description><![CDATA[<p>Paragraph " + n +
             " with <a href=\"https://example.com/\">a link</a> &amp; more text to read, "
             "caf\xC3\xA9 &quot;quoted&quot;.</p>]]></description>\n";
    } else {
      out += "    <description>&lt;p&gt;Hello &lt;b&gt;world&lt;/b&gt; &amp;amp; friends "
             "&#x2014; item " + n + " &lt;/p&gt;<br/>trailing text</description>\n";
    }
    out += "    <pubDate>\n      Mon, 02 Jan 2006 15:04:05 +0000\n    </pubDate>\n";
    for (int b = 0; b < skippedBlocks_; ++b) {
      out +=
          "    <media:group><media:content url=\"https://example.com/m/" + n +
          ".jpg\" medium=\"image\"><media:title>Picture &amp; caption</media:title>"
          "<media:description>Nested text the decoder drops</media:description>"
          "</media:content></media:group>\n"
          "    <category>news</category><category domain=\"x\">tech</category>\n"
          "    <content:encoded><![CDATA[<div><p>Full article body, skipped.</p></div>]]>"
          "</content:encoded>\n"
          "    <comments>https://example.com/posts/" + n + "#comments</comments>\n";
    }
    out += "  </item>\n";
  }

  size_t targetBytes_;
  int skippedBlocks_;
  size_t produced_ = 0;
  size_t items_ = 0;
  bool done_ = false;
};

}  // namespace drumo::bench
