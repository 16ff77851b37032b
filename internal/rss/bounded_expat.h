// Expat hardened for documents from anywhere: strict UTF-8 XML 1.0, fed piece
// by piece as the body arrives, with everything expat keeps for the whole
// document bounded and the work one byte can cost bounded too.
//
// What is bounded: the memory expat itself holds (a counting allocator), the
// elements open at once, one piece of markup, the internal subset of the
// document type declaration and its attribute definitions. Entities declared
// in the document type are never expanded: any reference to one, in content
// or in an attribute, fails the parse; a document that only declares them is
// read. A byte order mark and white space may open the input, also before
// the XML declaration. The reader of the document gets the elements by local
// name and their text through a Handler, and may end the document early
// (Stop) or fail it (Fail). One parser reads one document, from one thread.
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

namespace drumo::rss {

class BoundedExpat {
 public:
  /// What the reader of the document receives. Called from within Write and
  /// Finish only.
  class Handler {
   public:
    /// An element starts; its name without a namespace prefix.
    virtual void StartElement(std::string_view localName) = 0;
    virtual void EndElement() = 0;
    /// Character data, while WantText(true) holds.
    virtual void Text(std::string_view text) = 0;

   protected:
    ~Handler() = default;
  };

  /// Upper bound on the elements open at once, the document element
  /// counted; a deeper one fails the parse. Expat keeps about 140 bytes
  /// per open element, so unbounded nesting would grow without end even in
  /// an element the reader skips.
  static constexpr size_t kMaxDepth = 1000;

  /// Upper bound on one piece of markup (a tag, comment, processing
  /// instruction or declaration); a longer one fails the parse, wherever
  /// the input is split. Expat holds such a token whole until it ends, and
  /// scans it again from its start with new input. Character data is handed
  /// on as it comes and never counts.
  static constexpr size_t kMaxTokenBytes = size_t{1} << 20;

  /// Upper bound on the internal subset of the document type declaration,
  /// from its "[" to the ">" that ends the declaration; a longer one fails
  /// the parse. Expat keeps every declaration in it (an entity's value, an
  /// attribute's default) for the whole document, used or not.
  static constexpr size_t kMaxInternalSubsetBytes = size_t{64} << 10;

  /// Upper bound on the attribute definitions of the internal subset; one
  /// more fails the parse. Expat checks each against all the earlier ones
  /// of its element, and applies the defaults to every element they name.
  static constexpr size_t kMaxAttributeDefinitions = 64;

  /// Upper bound on the memory expat itself holds for the document: its
  /// input buffer, the open elements and their names, every distinct
  /// element and attribute name met so far (kept until the document ends),
  /// the declarations. A document that needs more fails the parse; a
  /// real feed needs some 50 KiB, the longest markup allowed about 3 MiB.
  static constexpr size_t kMaxParserBytes = size_t{16} << 20;

  /// handler must outlive the parser.
  explicit BoundedExpat(Handler& handler);
  BoundedExpat(const BoundedExpat&) = delete;
  BoundedExpat& operator=(const BoundedExpat&) = delete;

  /// Parses the next piece of the input. Returns the error once the input
  /// is known to be unacceptable; any further call returns the same error.
  /// After Stop, input is ignored. While long markup is unfinished, input
  /// may be held back unread until more has come or Finish is called.
  Status Write(std::string_view chunk);
  /// Ends the input: success once the document was complete or stopped.
  Status Finish();

  /// Whether character data goes to the handler's Text.
  void WantText(bool want);
  /// The reader has all it reads: the rest of the input is ignored.
  void Stop();
  bool Stopped() const { return stopped_; }
  /// Fails the parse with message, unless it has failed already.
  void Fail(std::string message);
  bool Failed() const { return error_.has_value(); }

 private:
  static void onXmlDecl(void* self, const XML_Char* version, const XML_Char* encoding, int standalone);
  static void onDoctype(void* self, const XML_Char* name, const XML_Char* sysid, const XML_Char* pubid,
                        int hasInternalSubset);
  static void onDoctypeEnd(void* self);
  static void onAttlistDecl(void* self, const XML_Char* element, const XML_Char* name, const XML_Char* type,
                            const XML_Char* defaultValue, int required);
  static void onSkippedEntity(void* self, const XML_Char* name, int isParameterEntity);
  static int onExternalEntity(XML_Parser parser, const XML_Char* context, const XML_Char* base,
                              const XML_Char* systemId, const XML_Char* publicId);
  static void onDefault(void* self, const XML_Char* data, int length);
  static void onStart(void* self, const XML_Char* name, const XML_Char** attributes);
  static void onEnd(void* self, const XML_Char* name);
  static void onText(void* self, const XML_Char* text, int length);

  std::string_view passOpening(std::string_view chunk);
  void parse(std::string_view data);
  void checkInternalSubset(XML_Index at);
  void checkAttributeReferences();
  Error parseError() const;

  // Expat's allocator, which counts every block against kMaxParserBytes.
  struct ParserMemory {
    size_t bytes = 0;
    bool refused = false;  // an allocation was refused for the bound
  };
  struct BlockHead;
  class Charging;
  static void* allocate(size_t size);
  static void* reallocate(void* block, size_t size);
  static void release(void* block);
  static thread_local ParserMemory* charged_;

  Handler& handler_;
  // Declared before the parser, which frees into it.
  ParserMemory memory_;
  struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
  };
  std::unique_ptr<XML_ParserStruct, ParserFree> parser_;
  bool stopped_ = false;
  size_t depth_ = 0;             // open elements
  bool openingPassed_ = false;   // the first markup has been reached
  size_t openingBytes_ = 0;      // bytes passed over before it
  size_t bomBytes_ = 0;          // how many of them began a byte order mark
  size_t bytesSeen_ = 0;         // bytes past the opening
  size_t fed_ = 0;               // bytes handed to expat
  size_t pending_ = 0;           // of them, the unfinished markup expat holds
  std::string held_;             // bytes not yet handed on while pending_ is large
  std::optional<Error> error_;
  std::optional<XML_Index> subsetStart_;  // the internal subset's "[", while it lasts
  size_t attributeDefinitions_ = 0;
  bool checkAttributes_ = false;  // a DTD may have declared entities
  bool copyingTag_ = false;       // the default handler collects the raw start tag
  std::string tag_;
};

}  // namespace drumo::rss
