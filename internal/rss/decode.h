// Streaming decoder of an RSS document into an RSSFeed record.
//
// The body is fed chunk by chunk as it arrives and never held whole: the
// decoder keeps only the record it fills, and the XML beneath it is read by
// BoundedExpat (strict UTF-8 XML 1.0, bounded, no entities beyond the five
// predefined ones). The record takes the channel's and its items' title,
// link, description and pubDate children by local name; the last occurrence
// of a field wins, and the text of elements nested in a field is dropped. It
// reads the document element up to its end tag and ignores whatever
// follows. One decoder reads one document and is used from one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/common/result.h"
#include "internal/rss/bounded_expat.h"
#include "internal/rss/feed.h"

namespace drumo::rss {

class FeedDecoder : private BoundedExpat::Handler {
 public:
  /// Upper bound on the decoded record: every item and every byte of text
  /// counts, replaced texts included. It keeps a document that holds many
  /// long texts from growing the process: the pass later copies each text
  /// a few times over.
  static constexpr size_t kMaxRecordBytes = size_t{16} << 20;

  /// Upper bound on the text of one field (a title, link, description or
  /// date), counted as the document delivers it. A longer one fails the
  /// decoding: its line alone would flood the terminal.
  static constexpr size_t kMaxFieldBytes = size_t{1} << 20;

  /// Upper bound on the items of a document; one more fails the decoding.
  /// It bounds the time a single feed can hold the loop.
  static constexpr size_t kMaxItems = 10000;

  explicit FeedDecoder(size_t maxRecordBytes = kMaxRecordBytes);
  FeedDecoder(const FeedDecoder&) = delete;
  FeedDecoder& operator=(const FeedDecoder&) = delete;

  /// Feeds the next piece of the body. Returns the decoding error once the
  /// input is known to be unacceptable; the caller should then stop, as any
  /// further call returns the same error. After the document element has
  /// ended, input is ignored. While long markup is unfinished, input may be
  /// held back unread until more has come or Finish is called.
  Status Write(std::string_view chunk) { return expat_.Write(chunk); }

  /// Whether the document element's end tag has been read: the record is
  /// complete and the rest of the body need not be fetched.
  bool Done() const { return expat_.Stopped(); }

  /// Ends the body and hands over the record, or the decoding error and no
  /// record. Call once, last.
  Result<RSSFeed> Finish();

 private:
  enum class Level { kProlog, kRoot, kChannel, kChannelField, kItem, kItemField, kDone };

  void StartElement(std::string_view localName) override;
  void EndElement() override;
  void Text(std::string_view text) override;

  void openField(Level level);
  void leaveSkipped();
  bool count(size_t bytes);

  RSSFeed feed_;
  Level level_ = Level::kProlog;
  size_t skipDepth_ = 0;           // open elements inside a skipped child
  std::string* field_ = nullptr;   // the text field being filled, if any
  std::string text_;               // its text so far
  const size_t maxRecordBytes_;
  size_t recordBytes_ = 0;
  BoundedExpat expat_;  // last: it calls the members above
};

}  // namespace drumo::rss
