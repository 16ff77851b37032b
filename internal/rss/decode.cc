#include "internal/rss/decode.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace drumo::rss {
namespace {

// The part of a qualified name after its prefix.
std::string_view LocalName(const XML_Char* name) {
  const XML_Char* local = name;
  const XML_Char* p = name;
  for (; *p != '\0'; ++p) {
    if (*p == ':' && local == name) local = p + 1;
  }
  return std::string_view(local, static_cast<size_t>(p - local));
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

// Past the threshold, expat fails once its output (input plus expanded
// entities) exceeds the input by the factor. Without declared entities the
// output stays below 1.25 times the input: a predefined reference adds one
// byte for its four to six.
constexpr unsigned long long kAmplificationThreshold = 64ULL << 10;
constexpr float kMaxAmplification = 2.0F;

bool IsPredefinedEntity(std::string_view name) {
  return name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot";
}

}  // namespace

FeedDecoder::FeedDecoder(size_t max_record_bytes)
    : parser_(XML_ParserCreate("UTF-8")), max_record_bytes_(max_record_bytes) {
  XML_Parser p = parser_.get();
  XML_SetUserData(p, this);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetXmlDeclHandler(p, OnXmlDecl);
  // Without a document type declaration expat itself rejects every entity
  // reference but the predefined ones; the checks for declared entities
  // are set up only when one begins, as they cost on every element.
  XML_SetStartDoctypeDeclHandler(p, OnDoctype);
  XML_SetSkippedEntityHandler(p, OnSkippedEntity);
  XML_SetExternalEntityRefHandler(p, OnExternalEntity);
  // In attribute values expat expands declared entities before the start
  // tag reaches us. Such a reference fails the decoding then, but these
  // limits keep the expansion from outgrowing the input read so far.
  XML_SetBillionLaughsAttackProtectionActivationThreshold(p, kAmplificationThreshold);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(p, kMaxAmplification);
  XML_SetElementHandler(p, OnStart, OnEnd);
}

Status FeedDecoder::Write(std::string_view chunk) {
  if (error_) return *error_;
  if (!opening_passed_) {
    chunk = PassOpening(chunk);
    if (error_) return *error_;
  }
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

// Expat reads an XML declaration only at the very start of its input, but
// feeds often open with a stray line break before it. So a byte order mark
// and the white space (space, tab, CR, LF) after it are passed over here, and
// expat starts at the first markup. Returns what is left of chunk for expat:
// nothing while the opening lasts.
std::string_view FeedDecoder::PassOpening(std::string_view chunk) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  for (; !chunk.empty(); chunk.remove_prefix(1), ++opening_bytes_) {
    const char c = chunk.front();
    if (bom_bytes_ == opening_bytes_ && bom_bytes_ < kBom.size() && c == kBom[bom_bytes_]) {
      ++bom_bytes_;
      continue;
    }
    const bool cut_bom = bom_bytes_ > 0 && bom_bytes_ < kBom.size();
    if (!cut_bom && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) continue;
    opening_passed_ = true;
    // Only markup may follow what was passed over. This also refuses a second
    // byte order mark, which expat would take for the first if handed on.
    if (opening_bytes_ > 0 && (cut_bom || c != '<')) {
      error_ = Error{"text before the document element"};
    }
    return chunk;
  }
  return chunk;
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

// A default handler stops expat from expanding references to internal
// entities in content: it reports them as skipped instead, and those to
// external entities go to the external entity handler; both fail. Start
// tags are searched for references too.
void FeedDecoder::OnDoctype(void* self, const XML_Char* /*name*/, const XML_Char* /*sysid*/,
                            const XML_Char* /*pubid*/, int /*has_internal_subset*/) {
  auto* d = static_cast<FeedDecoder*>(self);
  XML_SetDefaultHandler(d->parser_.get(), OnDefault);
  d->check_attributes_ = true;
}

// A reference to an entity other than the predefined ones: one declared in
// the document type declaration, or an undeclared one that expat lets pass
// because the document has an external DTD.
void FeedDecoder::OnSkippedEntity(void* self, const XML_Char* name, int is_parameter_entity) {
  if (!is_parameter_entity) {
    static_cast<FeedDecoder*>(self)->Fail(std::string("unsupported entity reference &") + name +
                                          ";");
  }
}

// A reference in content to an entity declared with a system identifier.
int FeedDecoder::OnExternalEntity(XML_Parser parser, const XML_Char* /*context*/,
                                  const XML_Char* /*base*/, const XML_Char* system_id,
                                  const XML_Char* /*public_id*/) {
  static_cast<FeedDecoder*>(XML_GetUserData(parser))
      ->Fail(std::string("unsupported external entity ") + system_id);
  return XML_STATUS_ERROR;
}

// Receives the markup no other handler takes; only a start tag asked for by
// CheckAttributeReferences is kept.
void FeedDecoder::OnDefault(void* self, const XML_Char* data, int length) {
  auto* d = static_cast<FeedDecoder*>(self);
  if (d->copying_tag_) d->tag_.append(data, static_cast<size_t>(length));
}

void FeedDecoder::OnStart(void* self, const XML_Char* name, const XML_Char** attributes) {
  auto* d = static_cast<FeedDecoder*>(self);
  if (d->error_) return;
  if (++d->depth_ > kMaxDepth) {
    d->Fail("XML nested deeper than " + std::to_string(kMaxDepth) + " elements");
    return;
  }
  if (d->check_attributes_ && attributes[0] != nullptr) {
    d->CheckAttributeReferences();
    if (d->error_) return;
  }
  // Inside a skipped child only the depth is kept.
  if (d->skip_depth_ > 0) {
    ++d->skip_depth_;
    return;
  }
  d->StartElement(LocalName(name));
}

// Attribute values arrive with their references replaced, so the raw tag is
// searched instead. Expat has checked its syntax: every "&" in it begins a
// reference closed by ";".
void FeedDecoder::CheckAttributeReferences() {
  tag_.clear();
  copying_tag_ = true;
  XML_DefaultCurrent(parser_.get());
  copying_tag_ = false;
  const std::string_view tag = tag_;
  for (size_t at = tag.find('&'); at != std::string_view::npos; at = tag.find('&', at + 1)) {
    if (at + 1 < tag.size() && tag[at + 1] == '#') continue;  // a character reference
    const std::string_view name = tag.substr(at + 1, tag.find(';', at) - at - 1);
    if (!IsPredefinedEntity(name)) {
      Fail("unsupported entity reference &" + std::string(name) + "; in an attribute");
      return;
    }
  }
}

void FeedDecoder::OnEnd(void* self, const XML_Char* /*name*/) {
  auto* d = static_cast<FeedDecoder*>(self);
  if (d->error_) return;
  --d->depth_;
  if (d->skip_depth_ > 0) {
    d->LeaveSkipped();
  } else {
    d->EndElement();
  }
}

void FeedDecoder::OnText(void* self, const XML_Char* text, int length) {
  auto* d = static_cast<FeedDecoder*>(self);
  const auto n = static_cast<size_t>(length);
  if (d->text_.size() + n > kMaxFieldBytes) {
    d->Fail("text of one element longer than " + std::to_string(kMaxFieldBytes) + " bytes");
    return;
  }
  if (d->Count(n)) d->text_.append(text, n);
}

void FeedDecoder::StartElement(std::string_view name) {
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
        if (feed_.Channel.Item.size() == kMaxItems) {
          Fail("more than " + std::to_string(kMaxItems) + " items");
          return;
        }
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
  skip_depth_ = 1;
}

void FeedDecoder::LeaveSkipped() {
  if (--skip_depth_ == 0 && field_ != nullptr) {
    XML_SetCharacterDataHandler(parser_.get(), OnText);
  }
}

// The text is gathered apart and stored when the field ends, so that the
// record's string is allocated once, at its size.
void FeedDecoder::OpenField(Level level) {
  text_.clear();
  level_ = level;
  XML_SetCharacterDataHandler(parser_.get(), OnText);
}

void FeedDecoder::EndElement() {
  switch (level_) {
    case Level::kChannelField:
    case Level::kItemField:
      // The last occurrence wins, even an empty one.
      field_->assign(text_);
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
  if (record_bytes_ <= max_record_bytes_) [[likely]] return true;
  FailRecordSize();
  return false;
}

void FeedDecoder::FailRecordSize() {
  Fail("feed record larger than " + std::to_string(max_record_bytes_) + " bytes");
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
