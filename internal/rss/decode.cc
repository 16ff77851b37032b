#include "internal/rss/decode.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace drumo::rss {
namespace {

// The part of a qualified name after its prefix.
std::string_view LocalName(const XML_Char* name) {
  std::string_view n(name);
  const size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The encoding name compared with "utf-8", ignoring ASCII letter case.
bool IsUtf8Name(std::string_view encoding) {
  constexpr std::string_view kUtf8 = "utf-8";
  if (encoding.size() != kUtf8.size()) return false;
  for (size_t i = 0; i < kUtf8.size(); ++i) {
    const char c = encoding[i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kUtf8[i]) return false;
  }
  return true;
}

std::string* ChannelField(RSSChannel& c, std::string_view name) {
  if (name == "title") return &c.Title;
  if (name == "link") return &c.Link;
  if (name == "description") return &c.Description;
  return nullptr;
}

std::string* ItemField(RSSItem& i, std::string_view name) {
  if (name == "title") return &i.Title;
  if (name == "link") return &i.Link;
  if (name == "description") return &i.Description;
  if (name == "pubDate") return &i.PubDate;
  return nullptr;
}

// XML_Parse takes an int length.
constexpr size_t kMaxPiece = size_t{1} << 30;

}  // namespace

FeedDecoder::FeedDecoder(size_t max_record_bytes)
    : parser_(XML_ParserCreate("UTF-8")), max_record_bytes_(max_record_bytes) {
  XML_Parser p = parser_.get();
  XML_SetUserData(p, this);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetXmlDeclHandler(p, OnXmlDecl);
  XML_SetEntityDeclHandler(p, OnEntityDecl);
  XML_SetSkippedEntityHandler(p, OnSkippedEntity);
  XML_SetElementHandler(p, OnStart, OnEnd);
}

Status FeedDecoder::Write(std::string_view chunk) {
  if (error_) return *error_;
  // Expat would switch to UTF-16 on these opening bytes; none can begin a
  // UTF-8 XML document (0xFE and 0xFF are never UTF-8, NUL is no XML
  // character).
  for (size_t i = 0; bytes_seen_ + i < 2 && i < chunk.size(); ++i) {
    const auto byte = static_cast<unsigned char>(chunk[i]);
    if (byte == 0 || (bytes_seen_ + i == 0 && (byte == 0xFE || byte == 0xFF))) {
      error_ = Error{"input is not UTF-8"};
      return *error_;
    }
  }
  bytes_seen_ += chunk.size();
  while (!chunk.empty() && level_ != Level::kDone) {
    const size_t n = std::min(chunk.size(), kMaxPiece);
    if (XML_Parse(parser_.get(), chunk.data(), static_cast<int>(n), XML_FALSE) ==
            XML_STATUS_ERROR &&
        level_ != Level::kDone) {
      if (!error_) error_ = ParseError();
      return *error_;
    }
    chunk.remove_prefix(n);
    const XML_Index token_start = XML_GetCurrentByteIndex(parser_.get());
    const size_t fed = bytes_seen_ - chunk.size();
    if (level_ != Level::kDone && token_start >= 0 &&
        fed - static_cast<size_t>(token_start) > kMaxTokenBytes) {
      Fail("XML markup longer than " + std::to_string(kMaxTokenBytes) + " bytes");
      return *error_;
    }
  }
  return {};
}

Result<RSSFeed> FeedDecoder::Finish() {
  if (error_) return *error_;
  if (level_ != Level::kDone &&
      XML_Parse(parser_.get(), nullptr, 0, XML_TRUE) == XML_STATUS_ERROR &&
      level_ != Level::kDone) {
    return error_ ? *error_ : ParseError();
  }
  return std::move(feed_);
}

void FeedDecoder::OnXmlDecl(void* self, const XML_Char* version, const XML_Char* encoding,
                            int /*standalone*/) {
  auto* d = static_cast<FeedDecoder*>(self);
  if (version != nullptr && std::strcmp(version, "1.0") != 0) {
    d->Fail(std::string("unsupported XML version ") + version);
  } else if (encoding != nullptr && !IsUtf8Name(encoding)) {
    d->Fail(std::string("unsupported encoding ") + encoding);
  }
}

// Entities are refused where they are declared, before any could expand.
void FeedDecoder::OnEntityDecl(void* self, const XML_Char* name, int is_parameter_entity,
                               const XML_Char*, int, const XML_Char*, const XML_Char*,
                               const XML_Char*, const XML_Char*) {
  if (!is_parameter_entity) {
    static_cast<FeedDecoder*>(self)->Fail(std::string("entity declarations are not supported: ") +
                                          name);
  }
}

// A reference to an undeclared entity that expat lets pass because the
// document has an external DTD.
void FeedDecoder::OnSkippedEntity(void* self, const XML_Char* name, int is_parameter_entity) {
  if (!is_parameter_entity) {
    static_cast<FeedDecoder*>(self)->Fail(std::string("undefined entity ") + name);
  }
}

void FeedDecoder::OnStart(void* self, const XML_Char* name, const XML_Char** /*attributes*/) {
  auto* d = static_cast<FeedDecoder*>(self);
  if (!d->error_) d->StartElement(LocalName(name));
}

void FeedDecoder::OnEnd(void* self, const XML_Char* /*name*/) {
  auto* d = static_cast<FeedDecoder*>(self);
  if (!d->error_) d->EndElement();
}

void FeedDecoder::OnText(void* self, const XML_Char* text, int length) {
  auto* d = static_cast<FeedDecoder*>(self);
  if (d->Count(static_cast<size_t>(length))) d->field_->append(text, static_cast<size_t>(length));
}

void FeedDecoder::StartElement(std::string_view name) {
  if (skip_depth_ == 0) {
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
          if (Count(sizeof(RSSItem))) {
            feed_.Channel.Item.emplace_back();
            level_ = Level::kItem;
          }
          return;
        }
        if ((field_ = ChannelField(feed_.Channel, name)) != nullptr) {
          OpenField(Level::kChannelField);
          return;
        }
        break;
      case Level::kItem:
        if ((field_ = ItemField(feed_.Channel.Item.back(), name)) != nullptr) {
          OpenField(Level::kItemField);
          return;
        }
        break;
      case Level::kChannelField:
      case Level::kItemField:
        // The text of a nested element is dropped with it.
        XML_SetCharacterDataHandler(parser_.get(), nullptr);
        break;
      case Level::kDone:
        return;
    }
  }
  ++skip_depth_;
}

void FeedDecoder::OpenField(Level level) {
  // The last occurrence wins, even an empty one.
  field_->clear();
  level_ = level;
  XML_SetCharacterDataHandler(parser_.get(), OnText);
}

void FeedDecoder::EndElement() {
  if (skip_depth_ > 0) {
    if (--skip_depth_ == 0 && field_ != nullptr) {
      XML_SetCharacterDataHandler(parser_.get(), OnText);
    }
    return;
  }
  switch (level_) {
    case Level::kChannelField:
    case Level::kItemField:
      level_ = level_ == Level::kChannelField ? Level::kChannel : Level::kItem;
      field_ = nullptr;
      XML_SetCharacterDataHandler(parser_.get(), nullptr);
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
      XML_StopParser(parser_.get(), XML_FALSE);
      break;
    case Level::kProlog:
    case Level::kDone:
      break;
  }
}

bool FeedDecoder::Count(size_t bytes) {
  record_bytes_ += bytes;
  if (record_bytes_ <= max_record_bytes_) return true;
  Fail("feed record larger than " + std::to_string(max_record_bytes_) + " bytes");
  return false;
}

void FeedDecoder::Fail(std::string message) {
  if (error_) return;
  error_ = Error{std::move(message)};
  XML_StopParser(parser_.get(), XML_FALSE);
}

Error FeedDecoder::ParseError() const {
  XML_Parser p = parser_.get();
  return Error{"XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(p)) + ": " +
               XML_ErrorString(XML_GetErrorCode(p))};
}

}  // namespace drumo::rss
