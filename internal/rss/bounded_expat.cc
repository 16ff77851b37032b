#include "internal/rss/bounded_expat.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace drumo::rss {
namespace {

// The part of a qualified name after its prefix.
std::string_view localName(const XML_Char* name) {
  const XML_Char* local = name;
  const XML_Char* p = name;
  for (; *p != '\0'; ++p) {
    if (*p == ':' && local == name) local = p + 1;
  }
  return std::string_view(local, static_cast<size_t>(p - local));
}

// The encoding name compared with "utf-8", ignoring ASCII letter case.
bool isUtf8Name(std::string_view encoding) {
  constexpr std::string_view kUtf8 = "utf-8";
  if (encoding.size() != kUtf8.size()) return false;
  for (size_t i = 0; i < kUtf8.size(); ++i) {
    const char c = encoding[i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kUtf8[i]) return false;
  }
  return true;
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

bool isPredefinedEntity(std::string_view name) {
  return name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot";
}

}  // namespace

// Heads every block expat allocates: its size, and whose memory it counts in.
struct alignas(std::max_align_t) BoundedExpat::BlockHead {
  size_t size;
  ParserMemory* memory;
};

// Expat hands its allocator no context, so the parser that may allocate is
// named here for the length of each such call into expat. A block remembers
// whom it was charged to, so freeing needs no such naming.
thread_local BoundedExpat::ParserMemory* BoundedExpat::charged_ = nullptr;

class BoundedExpat::Charging {
 public:
  explicit Charging(ParserMemory& memory) : previous_(charged_) { charged_ = &memory; }
  ~Charging() { charged_ = previous_; }
  Charging(const Charging&) = delete;
  Charging& operator=(const Charging&) = delete;

 private:
  ParserMemory* previous_;
};

void* BoundedExpat::allocate(size_t size) {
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

void* BoundedExpat::reallocate(void* block, size_t size) {
  if (block == nullptr) return allocate(size);
  BlockHead* head = static_cast<BlockHead*>(block) - 1;
  ParserMemory* memory = head->memory;
  if (memory != nullptr && size > head->size && size - head->size > kMaxParserBytes - memory->bytes) {
    memory->refused = true;
    return nullptr;
  }
  auto* moved = static_cast<BlockHead*>(std::realloc(head, sizeof(BlockHead) + size));
  if (moved == nullptr) return nullptr;
  if (memory != nullptr) memory->bytes = memory->bytes - moved->size + size;
  moved->size = size;
  return moved + 1;
}

void BoundedExpat::release(void* block) {
  if (block == nullptr) return;
  BlockHead* head = static_cast<BlockHead*>(block) - 1;
  if (head->memory != nullptr) head->memory->bytes -= head->size;
  std::free(head);
}

BoundedExpat::BoundedExpat(Handler& handler) : handler_(handler) {
  static constexpr XML_Memory_Handling_Suite kSuite = {allocate, reallocate, release};
  {
    Charging charging(memory_);
    parser_.reset(XML_ParserCreate_MM("UTF-8", &kSuite, nullptr));
  }
  XML_Parser p = parser_.get();
  XML_SetUserData(p, this);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetXmlDeclHandler(p, onXmlDecl);
  // Without a document type declaration expat itself rejects every entity
  // reference but the predefined ones; the checks for declared entities
  // are set up only when one begins, as they cost on every element.
  XML_SetStartDoctypeDeclHandler(p, onDoctype);
  XML_SetEndDoctypeDeclHandler(p, onDoctypeEnd);
  XML_SetAttlistDeclHandler(p, onAttlistDecl);
  XML_SetSkippedEntityHandler(p, onSkippedEntity);
  XML_SetExternalEntityRefHandler(p, onExternalEntity);
  // In attribute values expat expands declared entities before the start
  // tag reaches us. Such a reference fails the parse then, but these
  // limits keep the expansion from outgrowing the input read so far.
  XML_SetBillionLaughsAttackProtectionActivationThreshold(p, kAmplificationThreshold);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(p, kMaxAmplification);
  XML_SetElementHandler(p, onStart, onEnd);
}

Status BoundedExpat::Write(std::string_view chunk) {
  if (error_) return *error_;
  if (!openingPassed_) {
    chunk = passOpening(chunk);
    if (error_) return *error_;
  }
  // Expat would switch to UTF-16 on these opening bytes; none can begin a
  // UTF-8 XML document (0xFE and 0xFF are never UTF-8, NUL is no XML
  // character).
  for (size_t i = 0; bytesSeen_ + i < 2 && i < chunk.size(); ++i) {
    const auto byte = static_cast<unsigned char>(chunk[i]);
    if (byte == 0 || (bytesSeen_ + i == 0 && (byte == 0xFE || byte == 0xFF))) {
      error_ = Error{"input is not UTF-8"};
      return *error_;
    }
  }
  bytesSeen_ += chunk.size();
  if (stopped_) return {};
  if (held_.empty() && (pending_ < kDeferBytes || chunk.size() >= 2 * pending_)) {
    parse(chunk);
  } else {
    held_.append(chunk);
    if (held_.size() < 2 * pending_) return {};
    parse(held_);
    held_.clear();
  }
  if (error_) return *error_;
  return {};
}

Status BoundedExpat::Finish() {
  if (!held_.empty()) parse(held_);
  if (error_) return *error_;
  Charging charging(memory_);
  if (!stopped_ && XML_Parse(parser_.get(), nullptr, 0, XML_TRUE) == XML_STATUS_ERROR && !stopped_) {
    return error_ ? *error_ : parseError();
  }
  return {};
}

void BoundedExpat::WantText(bool want) { XML_SetCharacterDataHandler(parser_.get(), want ? onText : nullptr); }

void BoundedExpat::Stop() {
  stopped_ = true;
  XML_StopParser(parser_.get(), XML_FALSE);
}

void BoundedExpat::Fail(std::string message) {
  if (error_) return;
  error_ = Error{std::move(message)};
  XML_StopParser(parser_.get(), XML_FALSE);
}

// Hands data to expat piece by piece, each piece twice as long as the
// unfinished markup expat holds, and checks the bounds on that markup and on
// the internal subset after each. A piece never takes the markup past its
// bound unseen: longer markup is still unfinished when it reaches it.
void BoundedExpat::parse(std::string_view data) {
  XML_Parser p = parser_.get();
  Charging charging(memory_);
  while (!data.empty() && !stopped_ && !error_) {
    const size_t n = std::min({data.size(), std::max(kPieceBytes, 2 * pending_), kMaxTokenBytes - pending_});
    fed_ += n;
    if (XML_Parse(p, data.data(), static_cast<int>(n), XML_FALSE) == XML_STATUS_ERROR) {
      if (!error_ && !stopped_) error_ = parseError();
      return;
    }
    data.remove_prefix(n);
    const XML_Index tokenStart = XML_GetCurrentByteIndex(p);
    pending_ = tokenStart >= 0 ? fed_ - static_cast<size_t>(tokenStart) : 0;
    if (pending_ >= kMaxTokenBytes) {
      Fail("XML markup longer than " + std::to_string(kMaxTokenBytes) + " bytes");
    } else if (subsetStart_ && tokenStart >= 0) {
      checkInternalSubset(tokenStart);
    }
  }
}

// Expat reads an XML declaration only at the very start of its input, but
// feeds often open with a stray line break before it. So a byte order mark
// and the white space (space, tab, CR, LF) after it are passed over here, and
// expat starts at the first markup. Returns what is left of chunk for expat:
// nothing while the opening lasts.
std::string_view BoundedExpat::passOpening(std::string_view chunk) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  for (; !chunk.empty(); chunk.remove_prefix(1), ++openingBytes_) {
    const char c = chunk.front();
    if (bomBytes_ == openingBytes_ && bomBytes_ < kBom.size() && c == kBom[bomBytes_]) {
      ++bomBytes_;
      continue;
    }
    const bool cutBom = bomBytes_ > 0 && bomBytes_ < kBom.size();
    if (!cutBom && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) continue;
    openingPassed_ = true;
    // Only markup may follow what was passed over. This also refuses a second
    // byte order mark, which expat would take for the first if handed on.
    if (openingBytes_ > 0 && (cutBom || c != '<')) {
      error_ = Error{"text before the document element"};
    }
    return chunk;
  }
  return chunk;
}

void BoundedExpat::onXmlDecl(void* self, const XML_Char* version, const XML_Char* encoding, int /*standalone*/) {
  auto* x = static_cast<BoundedExpat*>(self);
  if (version != nullptr && std::strcmp(version, "1.0") != 0) {
    x->Fail(std::string("unsupported XML version ") + version);
  } else if (encoding != nullptr && !isUtf8Name(encoding)) {
    x->Fail(std::string("unsupported encoding ") + encoding);
  }
}

// A default handler stops expat from expanding references to internal
// entities in content: it reports them as skipped instead, and those to
// external entities go to the external entity handler; both fail. Start
// tags are searched for references too.
void BoundedExpat::onDoctype(void* self, const XML_Char* /*name*/, const XML_Char* /*sysid*/,
                             const XML_Char* /*pubid*/, int hasInternalSubset) {
  auto* x = static_cast<BoundedExpat*>(self);
  XML_SetDefaultHandler(x->parser_.get(), onDefault);
  x->checkAttributes_ = true;
  if (hasInternalSubset) x->subsetStart_ = XML_GetCurrentByteIndex(x->parser_.get());
}

void BoundedExpat::onDoctypeEnd(void* self) {
  auto* x = static_cast<BoundedExpat*>(self);
  if (!x->subsetStart_) return;
  x->checkInternalSubset(XML_GetCurrentByteIndex(x->parser_.get()));
  x->subsetStart_.reset();
}

// Fails once the internal subset reaches past at, a position read so far.
void BoundedExpat::checkInternalSubset(XML_Index at) {
  if (at - *subsetStart_ > static_cast<XML_Index>(kMaxInternalSubsetBytes)) {
    Fail("internal subset of the document type longer than " + std::to_string(kMaxInternalSubsetBytes) + " bytes");
  }
}

void BoundedExpat::onAttlistDecl(void* self, const XML_Char* /*element*/, const XML_Char* /*name*/,
                                 const XML_Char* /*type*/, const XML_Char* /*defaultValue*/, int /*required*/) {
  auto* x = static_cast<BoundedExpat*>(self);
  if (++x->attributeDefinitions_ > kMaxAttributeDefinitions) {
    x->Fail("more than " + std::to_string(kMaxAttributeDefinitions) + " attribute definitions in the document type");
  }
}

// A reference to an entity other than the predefined ones: one declared in
// the document type declaration, or an undeclared one that expat lets pass
// because the document has an external DTD.
void BoundedExpat::onSkippedEntity(void* self, const XML_Char* name, int isParameterEntity) {
  if (!isParameterEntity) {
    static_cast<BoundedExpat*>(self)->Fail(std::string("unsupported entity reference &") + name + ";");
  }
}

// A reference in content to an entity declared with a system identifier.
int BoundedExpat::onExternalEntity(XML_Parser parser, const XML_Char* /*context*/, const XML_Char* /*base*/,
                                   const XML_Char* systemId, const XML_Char* /*publicId*/) {
  static_cast<BoundedExpat*>(XML_GetUserData(parser))->Fail(std::string("unsupported external entity ") + systemId);
  return XML_STATUS_ERROR;
}

// Receives the markup no other handler takes; only a start tag asked for by
// checkAttributeReferences is kept.
void BoundedExpat::onDefault(void* self, const XML_Char* data, int length) {
  auto* x = static_cast<BoundedExpat*>(self);
  if (x->copyingTag_) x->tag_.append(data, static_cast<size_t>(length));
}

void BoundedExpat::onStart(void* self, const XML_Char* name, const XML_Char** /*attributes*/) {
  auto* x = static_cast<BoundedExpat*>(self);
  if (x->error_) return;
  if (++x->depth_ > kMaxDepth) {
    x->Fail("XML nested deeper than " + std::to_string(kMaxDepth) + " elements");
    return;
  }
  // Defaults from the document type follow the attributes written in the
  // tag, which alone can hold references.
  if (x->checkAttributes_ && XML_GetSpecifiedAttributeCount(x->parser_.get()) > 0) {
    x->checkAttributeReferences();
    if (x->error_) return;
  }
  x->handler_.StartElement(localName(name));
}

// Attribute values arrive with their references replaced, so the raw tag is
// searched instead. Expat has checked its syntax: every "&" in it begins a
// reference closed by ";".
void BoundedExpat::checkAttributeReferences() {
  tag_.clear();
  copyingTag_ = true;
  XML_DefaultCurrent(parser_.get());
  copyingTag_ = false;
  const std::string_view tag = tag_;
  for (size_t at = tag.find('&'); at != std::string_view::npos; at = tag.find('&', at + 1)) {
    if (at + 1 < tag.size() && tag[at + 1] == '#') continue;  // a character reference
    const std::string_view name = tag.substr(at + 1, tag.find(';', at) - at - 1);
    if (!isPredefinedEntity(name)) {
      Fail("unsupported entity reference &" + std::string(name) + "; in an attribute");
      return;
    }
  }
}

void BoundedExpat::onEnd(void* self, const XML_Char* /*name*/) {
  auto* x = static_cast<BoundedExpat*>(self);
  if (x->error_) return;
  --x->depth_;
  x->handler_.EndElement();
}

void BoundedExpat::onText(void* self, const XML_Char* text, int length) {
  static_cast<BoundedExpat*>(self)->handler_.Text(std::string_view(text, static_cast<size_t>(length)));
}

Error BoundedExpat::parseError() const {
  if (memory_.refused) {
    return Error{"XML parser would hold more than " + std::to_string(kMaxParserBytes) + " bytes"};
  }
  XML_Parser p = parser_.get();
  return Error{"XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(p)) + ": " +
               XML_ErrorString(XML_GetErrorCode(p))};
}

}  // namespace drumo::rss
