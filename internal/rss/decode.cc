#include "internal/rss/decode.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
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

// Expat is handed the input in pieces of at most this size while no long
// markup is unfinished, so that an internal subset that has not ended yet
// passes its bound by at most this much before it is refused.
constexpr size_t kPieceBytes = size_t{64} << 10;

// Expat scans an unfinished piece of markup again from its start with every
// new piece of input (release 2.5.0 has no deferral of its own). From this
// size on, new input is held back until it is twice as long as what expat
// holds, so that a long start tag costs a few scans instead of one per
// arrival, however small the pieces. Shorter markup is handed on at once, so
// that a document's last bytes are seldom held back.
constexpr size_t kDeferBytes = size_t{4} << 10;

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

// Heads every block expat allocates: its size, and whose memory it counts in.
struct alignas(std::max_align_t) FeedDecoder::BlockHead {
  size_t size;
  ParserMemory* memory;
};

// Expat hands its allocator no context, so the decoder whose parser may
// allocate is named here for the length of each such call into expat. A
// block remembers whom it was charged to, so freeing needs no such naming.
thread_local FeedDecoder::ParserMemory* FeedDecoder::charged_ = nullptr;

class FeedDecoder::Charging {
 public:
  explicit Charging(ParserMemory& memory) : previous_(charged_) { charged_ = &memory; }
  ~Charging() { charged_ = previous_; }
  Charging(const Charging&) = delete;
  Charging& operator=(const Charging&) = delete;

 private:
  ParserMemory* previous_;
};

void* FeedDecoder::Allocate(size_t size) {
  ParserMemory* memory = charged_;
  if (memory != nullptr && size > kMaxParserBytes - memory->bytes) {
    memory->refused = true;
    return nullptr;
  }
  auto* head = static_cast<BlockHead*>(std::malloc(sizeof(BlockHead) + size));
  if (head == nullptr) return nullptr;
  *head = {size, memory};
  if (memory != nullptr) memory->bytes += size;
  return head + 1;
}

void* FeedDecoder::Reallocate(void* block, size_t size) {
  if (block == nullptr) return Allocate(size);
  BlockHead* head = static_cast<BlockHead*>(block) - 1;
  ParserMemory* memory = head->memory;
  if (memory != nullptr && size > head->size &&
      size - head->size > kMaxParserBytes - memory->bytes) {
    memory->refused = true;
    return nullptr;
  }
  auto* moved = static_cast<BlockHead*>(std::realloc(head, sizeof(BlockHead) + size));
  if (moved == nullptr) return nullptr;
  if (memory != nullptr) memory->bytes = memory->bytes - moved->size + size;
  moved->size = size;
  return moved + 1;
}

void FeedDecoder::Release(void* block) {
  if (block == nullptr) return;
  BlockHead* head = static_cast<BlockHead*>(block) - 1;
  if (head->memory != nullptr) head->memory->bytes -= head->size;
  std::free(head);
}

FeedDecoder::FeedDecoder(size_t max_record_bytes) : max_record_bytes_(max_record_bytes) {
  static constexpr XML_Memory_Handling_Suite kSuite = {Allocate, Reallocate, Release};
  {
    Charging charging(memory_);
    parser_.reset(XML_ParserCreate_MM("UTF-8", &kSuite, nullptr));
  }
  XML_Parser p = parser_.get();
  XML_SetUserData(p, this);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetXmlDeclHandler(p, OnXmlDecl);
  // Without a document type declaration expat itself rejects every entity
  // reference but the predefined ones; the checks for declared entities
  // are set up only when one begins, as they cost on every element.
  XML_SetStartDoctypeDeclHandler(p, OnDoctype);
  XML_SetEndDoctypeDeclHandler(p, OnDoctypeEnd);
  XML_SetAttlistDeclHandler(p, OnAttlistDecl);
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
  if (level_ == Level::kDone) return {};
  if (held_.empty() && (pending_ < kDeferBytes || chunk.size() >= 2 * pending_)) {
    Parse(chunk);
  } else {
    held_.append(chunk);
    if (held_.size() < 2 * pending_) return {};
    Parse(held_);
    held_.clear();
  }
  if (error_) return *error_;
  return {};
}

// Hands data to expat piece by piece, each piece twice as long as the
// unfinished markup expat holds, and checks the bounds on that markup and on
// the internal subset after each. A piece never takes the markup past its
// bound unseen: longer markup is still unfinished when it reaches it.
void FeedDecoder::Parse(std::string_view data) {
  XML_Parser p = parser_.get();
  Charging charging(memory_);
  while (!data.empty() && level_ != Level::kDone && !error_) {
    const size_t n = std::min(
        {data.size(), std::max(kPieceBytes, 2 * pending_), kMaxTokenBytes - pending_});
    fed_ += n;
    if (XML_Parse(p, data.data(), static_cast<int>(n), XML_FALSE) == XML_STATUS_ERROR) {
      if (!error_ && level_ != Level::kDone) error_ = ParseError();
      return;
    }
    data.remove_prefix(n);
    const XML_Index token_start = XML_GetCurrentByteIndex(p);
    pending_ = token_start >= 0 ? fed_ - static_cast<size_t>(token_start) : 0;
    if (pending_ >= kMaxTokenBytes) {
      Fail("XML markup longer than " + std::to_string(kMaxTokenBytes) + " bytes");
    } else if (subset_start_ && token_start >= 0) {
      CheckInternalSubset(token_start);
    }
  }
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
  if (!held_.empty()) Parse(held_);
  if (error_) return *error_;
  Charging charging(memory_);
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
                            const XML_Char* /*pubid*/, int has_internal_subset) {
  auto* d = static_cast<FeedDecoder*>(self);
  XML_SetDefaultHandler(d->parser_.get(), OnDefault);
  d->check_attributes_ = true;
  if (has_internal_subset) d->subset_start_ = XML_GetCurrentByteIndex(d->parser_.get());
}

void FeedDecoder::OnDoctypeEnd(void* self) {
  auto* d = static_cast<FeedDecoder*>(self);
  if (!d->subset_start_) return;
  d->CheckInternalSubset(XML_GetCurrentByteIndex(d->parser_.get()));
  d->subset_start_.reset();
}

// Fails once the internal subset reaches past at, a position read so far.
void FeedDecoder::CheckInternalSubset(XML_Index at) {
  if (at - *subset_start_ > static_cast<XML_Index>(kMaxInternalSubsetBytes)) {
    Fail("internal subset of the document type longer than " +
         std::to_string(kMaxInternalSubsetBytes) + " bytes");
  }
}

void FeedDecoder::OnAttlistDecl(void* self, const XML_Char* /*element*/,
                                const XML_Char* /*name*/, const XML_Char* /*type*/,
                                const XML_Char* /*default_value*/, int /*required*/) {
  auto* d = static_cast<FeedDecoder*>(self);
  if (++d->attribute_definitions_ > kMaxAttributeDefinitions) {
    d->Fail("more than " + std::to_string(kMaxAttributeDefinitions) +
            " attribute definitions in the document type");
  }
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

void FeedDecoder::OnStart(void* self, const XML_Char* name, const XML_Char** /*attributes*/) {
  auto* d = static_cast<FeedDecoder*>(self);
  if (d->error_) return;
  if (++d->depth_ > kMaxDepth) {
    d->Fail("XML nested deeper than " + std::to_string(kMaxDepth) + " elements");
    return;
  }
  // Defaults from the document type follow the attributes written in the
  // tag, which alone can hold references.
  if (d->check_attributes_ && XML_GetSpecifiedAttributeCount(d->parser_.get()) > 0) {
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
  if (memory_.refused) {
    return Error{"XML parser would hold more than " + std::to_string(kMaxParserBytes) + " bytes"};
  }
  XML_Parser p = parser_.get();
  return Error{"XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(p)) + ": " +
               XML_ErrorString(XML_GetErrorCode(p))};
}

}  // namespace drumo::rss
