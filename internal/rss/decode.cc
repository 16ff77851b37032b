/*
 * Fills one RSSFeed from the element and text events that expat_ calls back with while Write runs.
 * level_ says which part of the record an opening element may fill; a child with no place there
 * sets skipDepth_, which swallows events until that child closes. The text of an open field
 * collects in text_ and reaches the record at the field's end tag. A breached bound goes through
 * expat_.Fail, and the caller sees the error from Write or Finish.
 */
#include "internal/rss/decode.h"

#include <string>

namespace drumo::rss {
namespace {

std::string* channelField(RSSChannel& c, std::string_view name) {
  if (name == "title") return &c.Title;
  if (name == "link") return &c.Link;
  if (name == "description") return &c.Description;
  return nullptr;
}

std::string* itemField(RSSItem& i, std::string_view name) {
  if (name == "title") return &i.Title;
  if (name == "link") return &i.Link;
  if (name == "description") return &i.Description;
  if (name == "pubDate") return &i.PubDate;
  return nullptr;
}

}  // namespace

FeedDecoder::FeedDecoder(size_t maxRecordBytes) : maxRecordBytes_(maxRecordBytes), expat_(*this) {}

Result<RSSFeed> FeedDecoder::Finish() {
  if (Status finished = expat_.Finish(); !finished) return finished.error();
  return std::move(feed_);
}

void FeedDecoder::StartElement(std::string_view name) {
  // Inside a skipped child only the depth is kept.
  if (skipDepth_ > 0) {
    ++skipDepth_;
    return;
  }
  switch (level_) {
    case Level::kProlog:
      level_ = Level::kRoot;
      return;
    case Level::kRoot:
      if (name == "channel") {
        level_ = Level::kChannel;
        return;
      }
      break;
    case Level::kChannel:
      if (name == "item") {
        // Items of a second channel land in the same list, so the bound covers the document and
        // not one channel.
        if (feed_.Channel.Item.size() == kMaxItems) {
          expat_.Fail("more than " + std::to_string(kMaxItems) + " items");
          return;
        }
        if (count(sizeof(RSSItem))) {
          feed_.Channel.Item.emplace_back();
          level_ = Level::kItem;
        }
        return;
      }
      // An unknown child leaves field_ null, which leaveSkipped reads as no text to resume when
      // that child closes.
      if ((field_ = channelField(feed_.Channel, name)) != nullptr) {
        openField(Level::kChannelField);
        return;
      }
      break;
    case Level::kItem:
      // The pointer into the last item stays valid while the field is open: an item nested in an
      // item is skipped, so the vector cannot grow meanwhile.
      if ((field_ = itemField(feed_.Channel.Item.back(), name)) != nullptr) {
        openField(Level::kItemField);
        return;
      }
      break;
    case Level::kChannelField:
    case Level::kItemField:
      // The text of a nested element is dropped with it.
      expat_.WantText(false);
      break;
    case Level::kDone:
      return;
  }
  skipDepth_ = 1;
}

void FeedDecoder::leaveSkipped() {
  // For an i inside a p the depth runs 1, 2, 1, 0, and only 0 within an open field turns text back
  // on.
  if (--skipDepth_ == 0 && field_ != nullptr) expat_.WantText(true);
}

// The text is gathered apart and stored when the field ends, so that the
// record's string is allocated once, at its size.
void FeedDecoder::openField(Level level) {
  text_.clear();
  level_ = level;
  expat_.WantText(true);
}

void FeedDecoder::EndElement() {
  if (skipDepth_ > 0) {
    leaveSkipped();
    return;
  }
  switch (level_) {
    case Level::kChannelField:
    case Level::kItemField:
      // The last occurrence wins, even an empty one.
      field_->assign(text_);
      level_ = level_ == Level::kChannelField ? Level::kChannel : Level::kItem;
      field_ = nullptr;
      expat_.WantText(false);
      break;
    case Level::kItem:
      level_ = Level::kChannel;
      break;
    case Level::kChannel:
      level_ = Level::kRoot;
      break;
    case Level::kRoot:
      // Nothing after the document element is read.
      level_ = Level::kDone;
      expat_.Stop();
      break;
    case Level::kProlog:
    case Level::kDone:
      break;
  }
}

void FeedDecoder::Text(std::string_view text) {
  if (text_.size() + text.size() > kMaxFieldBytes) {
    expat_.Fail("text of one element longer than " + std::to_string(kMaxFieldBytes) + " bytes");
    return;
  }
  if (count(text.size())) text_.append(text);
}

bool FeedDecoder::count(size_t bytes) {
  // Never lowered when a later title replaces an earlier one: two titles of 100 bytes count 200.
  recordBytes_ += bytes;
  if (recordBytes_ <= maxRecordBytes_) [[likely]] return true;
  expat_.Fail("feed record larger than " + std::to_string(maxRecordBytes_) + " bytes");
  return false;
}

}  // namespace drumo::rss
