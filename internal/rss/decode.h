// Streaming decoder of an RSS document into an RSSFeed record.
//
// The body is fed chunk by chunk as it arrives and never held whole: the
// decoder keeps only the record it fills. What expat keeps for the whole
// document (the internal subset, every name met, the open elements) is
// bounded, and so is the work one byte can cost. Decoding is strict UTF-8 XML 1.0
// without entities beyond the five predefined ones: a document type
// declaration is passed over, entities it declares are never expanded, and
// any reference to one fails the decoding. A byte order mark and white space
// may open the body, also before the XML declaration. It reads the document
// element up to its end tag and ignores whatever follows. One decoder reads
// one document and is used from one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The system expat is built with DTD support; this makes its DTD-only
// functions, the entity amplification limits among them, visible.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>

#include "internal/common/result.h"
#include "internal/rss/feed.h"

namespace drumo::rss {

class FeedDecoder {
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
  /// The pass stores each item in its own statement, so this bounds the time
  /// a single feed can hold the loop (about 5 s locally).
  static constexpr size_t kMaxItems = 10000;

  /// Upper bound on the elements open at once, the document element
  /// counted; a deeper one fails the decoding. Expat keeps about 140 bytes
  /// per open element, so unbounded nesting would grow without end even in
  /// a skipped element.
  static constexpr size_t kMaxDepth = 1000;

  /// Upper bound on one piece of markup (a tag, comment, processing
  /// instruction or declaration); a longer one fails the decoding, wherever
  /// the input is split. Expat holds such a token whole until it ends, and
  /// scans it again from its start with new input. Character data is handed
  /// on as it comes and never counts.
  static constexpr size_t kMaxTokenBytes = size_t{1} << 20;

  /// Upper bound on the internal subset of the document type declaration,
  /// from its "[" to the ">" that ends the declaration; a longer one fails
  /// the decoding. Expat keeps every declaration in it (an entity's value, an
  /// attribute's default) for the whole document, used or not.
  static constexpr size_t kMaxInternalSubsetBytes = size_t{64} << 10;

  /// Upper bound on the attribute definitions of the internal subset; one
  /// more fails the decoding. Expat checks each against all the earlier ones
  /// of its element, and applies the defaults to every element they name.
  static constexpr size_t kMaxAttributeDefinitions = 64;

  /// Upper bound on the memory expat itself holds for the document: its
  /// input buffer, the open elements and their names, every distinct
  /// element and attribute name met so far (kept until the document ends),
  /// the declarations. A document that needs more fails the decoding; a
  /// real feed needs some 50 KiB, the longest markup allowed about 3 MiB.
  static constexpr size_t kMaxParserBytes = size_t{16} << 20;

  explicit FeedDecoder(size_t max_record_bytes = kMaxRecordBytes);
  FeedDecoder(const FeedDecoder&) = delete;
  FeedDecoder& operator=(const FeedDecoder&) = delete;

  /// Feeds the next piece of the body. Returns the decoding error once the
  /// input is known to be unacceptable; the caller should then stop, as any
  /// further call returns the same error. After the document element has
  /// ended, input is ignored. While long markup is unfinished, input may be
  /// held back unread until more has come or Finish is called.
  Status Write(std::string_view chunk);

  /// Whether the document element's end tag has been read: the record is
  /// complete and the rest of the body need not be fetched.
  bool Done() const { return level_ == Level::kDone; }

  /// Ends the body and hands over the record, or the decoding error and no
  /// record. Call once, last.
  Result<RSSFeed> Finish();

 private:
  enum class Level { kProlog, kRoot, kChannel, kChannelField, kItem, kItemField, kDone };

  static void OnXmlDecl(void* self, const XML_Char* version, const XML_Char* encoding,
                        int standalone);
  static void OnDoctype(void* self, const XML_Char* name, const XML_Char* sysid,
                        const XML_Char* pubid, int has_internal_subset);
  static void OnDoctypeEnd(void* self);
  static void OnAttlistDecl(void* self, const XML_Char* element, const XML_Char* name,
                            const XML_Char* type, const XML_Char* default_value, int required);
  static void OnSkippedEntity(void* self, const XML_Char* name, int is_parameter_entity);
  static int OnExternalEntity(XML_Parser parser, const XML_Char* context, const XML_Char* base,
                              const XML_Char* system_id, const XML_Char* public_id);
  static void OnDefault(void* self, const XML_Char* data, int length);
  static void OnStart(void* self, const XML_Char* name, const XML_Char** attributes);
  static void OnEnd(void* self, const XML_Char* name);
  static void OnText(void* self, const XML_Char* text, int length);

  std::string_view PassOpening(std::string_view chunk);
  void Parse(std::string_view data);
  void CheckInternalSubset(XML_Index at);
  void CheckAttributeReferences();
  void StartElement(std::string_view local_name);
  void LeaveSkipped();
  void OpenField(Level level);
  void EndElement();
  void Fail(std::string message);
  bool Count(size_t bytes);
  void FailRecordSize();
  Error ParseError() const;

  // Expat's allocator, which counts every block against kMaxParserBytes.
  struct ParserMemory {
    size_t bytes = 0;
    bool refused = false;  // an allocation was refused for the bound
  };
  struct BlockHead;
  class Charging;
  static void* Allocate(size_t size);
  static void* Reallocate(void* block, size_t size);
  static void Release(void* block);
  static thread_local ParserMemory* charged_;

  // Declared before the parser, which frees into it.
  ParserMemory memory_;
  struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
  };
  std::unique_ptr<XML_ParserStruct, ParserFree> parser_;
  RSSFeed feed_;
  Level level_ = Level::kProlog;
  size_t depth_ = 0;            // open elements
  size_t skip_depth_ = 0;       // open elements inside a skipped child
  std::string* field_ = nullptr;  // the text field being filled, if any
  std::string text_;              // its text so far
  const size_t max_record_bytes_;
  size_t record_bytes_ = 0;
  bool opening_passed_ = false;  // the first markup has been reached
  size_t opening_bytes_ = 0;     // bytes passed over before it
  size_t bom_bytes_ = 0;         // how many of them began a byte order mark
  size_t bytes_seen_ = 0;        // bytes past the opening
  size_t fed_ = 0;               // bytes handed to expat
  size_t pending_ = 0;           // of them, the unfinished markup expat holds
  std::string held_;             // bytes not yet handed on while pending_ is large
  std::optional<Error> error_;
  std::optional<XML_Index> subset_start_;  // the internal subset's "[", while it lasts
  size_t attribute_definitions_ = 0;
  bool check_attributes_ = false;  // a DTD may have declared entities
  bool copying_tag_ = false;       // the default handler collects the raw start tag
  std::string tag_;
};

}  // namespace drumo::rss
