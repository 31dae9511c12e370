#pragma once
// The data-set readers and writers: a Buffer that also hosts the codecs of every
// transfer syntax and the data dictionary they consult. The file layer and the
// association engine derive from it; the codecs read from and write to any other
// Buffer passed in (a MemoryBuffer, a FileBuffer, a P-DATA-TF message buffer).
//
// Readers return 1 when the level was read completely and 0 on an error; after a 0 the
// target holds every element pushed so far and the caller decides what to keep. They
// never allocate a value larger than the source can still deliver (see SourceLimit),
// never recurse deeper than kMaxSequenceDepth sequences, and stop with 0 when the
// source ends inside an element header. Writers empty the object they write (pop and
// destroy), never flush the target, and return 1; 0 for a missing object, and from
// Dynamic_Encode for a transfer syntax it does not know.
//
// Numeric values are held little endian at every level of an object: whatever is read
// in big endian is converted on reading, and converted back on writing in big endian
// (by VR, see SwapValueByVR). The command group, read in implicit VR little endian
// inside any stream, is held as it came.

#include <cstdint>

#include "core/Array.h"
#include "core/DICOMObject.h"
#include "core/VR.h"
#include "core/VRTable.h"
#include "core/WellKnown.h"
#include "dictionary/RTC.h"
#include "encoding/Buffer.h"

// True for the VRs written in explicit VR with two reserved bytes and a 32-bit length:
// OB OD OF OL OV OW SQ SV UC UN UR UT UV. Every other VR has a 16-bit length.
inline bool ExplicitLongForm(uint16_t vrCode) { return VRPropertiesOf(vrCode).LongForm; }

// The readers' report texts (level 2 unless noted), each used in one place of the code.
namespace codec_text {
inline constexpr char kImpGroupOrder[] =
    "(Imp) Encountered an invalid group order during load of DCM file (after %08x)\n";
inline constexpr char kExpGroupOrder[] =
    "(Exp) Encountered an invalid group order during load of DCM file (after %08x)\n";
inline constexpr char kDynGroupOrder[] =
    "(Dyn) Encountered an invalid group order during load of DCM file (after %08x)\n";
inline constexpr char kImpElementOrder[] =
    "(Imp) Encountered an invalid element order during load of DCM file (in %08x)\n";
inline constexpr char kExpElementOrder[] =
    "(Exp) Encountered an invalid element order during load of DCM file (in %08x)\n";
inline constexpr char kDynElementOrder[] =
    "(Dyn) Encountered an invalid element order during load of DCM file (in %08x)\n";
// Invalid lengths: items of the implicit reader, elements of the implicit reader (also
// items of the explicit reader), the command group and other elements of the explicit
// reader, items and elements of the file decoder.
inline constexpr char kImplicitItemLength[] =
    "Implicit Parse encountered an invalid element length during load of DCM file (in %08x)\n";
inline constexpr char kImplicitLength[] =
    "Implicit_Parse encountered an invalid element length during load of DCM file (in %08x)\n";
inline constexpr char kExplicitCommandLength[] =
    "Explicit Parse encountered an invalid element length during load of DCM file (in %08x)\n";
inline constexpr char kExplicitLength[] =
    "Explicit_ParseRaw encountered an invalid element length during load of DCM file (in %08x)\n";
inline constexpr char kDynamicItemLength[] =
    "Dynamic Parse encountered an invalid element length during load of DCM file (in %08x)\n";
inline constexpr char kDynamicLength[] =
    "Dynamic_Parse encountered an invalid element length during load of DCM file (in %08x)\n";
inline constexpr char kLengthValue[] = "Length = %d\n";
inline constexpr char kGroupLengthValue[] = "Group Length = %u\n";
inline constexpr char kContinuing[] = "Continuing parsing";
inline constexpr char kSequenceParse[] = "Sequence parse error during load of DCM file (after %08x)\n";
inline constexpr char kOddFragment[] = "Odd VR length: %08x; attempted to fix\n";  // level 3
inline constexpr char kOddFragmentTag[] = "In image data: %08x\n";                 // level 3
inline constexpr char kMisencodedPixelData[] = "Mis-encoded pixel data during load of DCM file\n";
inline constexpr char kUnknownTransferSyntax[] = "Unknown transfer syntax in %08x\n";
// The source ended inside an element header (tag of the last element read).
inline constexpr char kTruncatedHeader[] = "Truncated element header during load of DCM file (after %08x)\n";
// Sequences and items nested deeper than kMaxSequenceDepth (tag of the sequence).
inline constexpr char kNestingTooDeep[] = "Sequences nested too deeply during load of DCM file (in %08x)\n";
}  // namespace codec_text

class DataSetCodec : public Buffer {
 public:
  // Sequences nested deeper than this are refused (hostile data would exhaust the stack).
  static constexpr int kMaxSequenceDepth = 64;

  DataSetCodec();
  // Deletes the dictionary when it is owned.
  ~DataSetCodec() override;

  // The codec has no medium of its own; derived classes (the association engine) give
  // it one.
  int ReadMedium(unsigned char* bytes, uint32_t count) override;         // -1
  int WriteMedium(const unsigned char* bytes, uint32_t count) override;  // 0

  // Deletes the present dictionary when it was owned (and is not the new one), then
  // keeps the new one and its owned flag.
  void SetDictionary(RTC* dictionary, int owned);
  RTC* Dictionary = nullptr;
  int OwnsDictionary = 0;

  // Readers (source not owned; target gets every element read, also on failure).
  virtual int Implicit_Parse(Buffer& source, DICOMObject* target);
  virtual int Explicit_ParseRaw(Buffer& source, DICOMObject* target);
  virtual int Encapsulated_Parse(Buffer& source, DICOMObject* target);
  virtual int ImplicitLittleEndian_Parse(Buffer& source, DICOMObject* target);
  virtual int ExplicitLittleEndian_Parse(Buffer& source, DICOMObject* target);
  virtual int ExplicitBigEndian_Parse(Buffer& source, DICOMObject* target);
  // The whole source, starting with transfer-syntax code `code` (100, 101, 102) and
  // following the file's own (0002,0010).
  virtual int Dynamic_Parse(Buffer& source, DICOMObject* target, int code);

  // Writers (the object is emptied; bytes go to the target's output queue).
  virtual int Implicit_Encode(DICOMObject* object, Buffer& target);
  virtual int Explicit_Encode(DICOMObject* object, Buffer& target);
  virtual int Dynamic_Encode(DICOMObject* object, Buffer& target, int code);
  // The fragments of a pixel data element's items and the sequence delimitation (the
  // element's own header is the caller's); the item objects are emptied.
  virtual int Encapsulated_Encode(Array<DICOMObject*>* items, Buffer& target);
  virtual int ImplicitLittleEndian_Encode(DICOMObject* object, Buffer& target);
  virtual int ExplicitLittleEndian_Encode(DICOMObject* object, Buffer& target);
  virtual int ExplicitBigEndian_Encode(DICOMObject* object, Buffer& target);

 protected:
  // How many more bytes `source` can still deliver. A value length larger than this is
  // refused before anything is allocated for it. The default is what is queued
  // (InputCount) plus what the source's medium says it still holds (MediumRemaining):
  // right for a MemoryBuffer, for a network message (gathered whole before it is
  // decoded) and for a file read on demand. A class whose sources
  // stream from another medium overrides this; the override must return at least
  // InputCount for every source.
  virtual uint64_t SourceLimit(Buffer& source);

  enum class Syntax { kImplicit, kExplicit };

  static uint32_t TagOf(uint16_t group, uint16_t element) { return TagPair{group, element}.Key(); }

  // A source as one read goes through it: the buffer, the bytes the read has consumed
  // from it, and where the innermost value of known length being read ends (counted in
  // consumed bytes; kNoEnd outside every such value). Items and sequences of known
  // length are read in place up to their end, from the same source, never from a copy.
  static constexpr uint64_t kNoEnd = UINT64_MAX;
  struct Cursor {
    explicit Cursor(Buffer& in) : In(in) {}
    Buffer& In;
    uint64_t Consumed = 0;
    uint64_t End = kNoEnd;
    uint64_t Left() const { return End - Consumed; }
  };

  // A value of `count` bytes that has passed the length checks, about to be read from
  // the cursor into `v` (an element without a value): a class may read it only in part.
  // 1 when it did: the `count` bytes are consumed and `v` holds a value of `count`
  // rounded up to even (the pad byte of an odd count 0). 0 to read the value whole as
  // usual, nothing consumed; -1 when the source ended inside it. By default 0.
  virtual int ReadValueInPart(Cursor& at, VR& v, uint32_t count);

  // The depth-carrying reader behind Implicit_Parse and Explicit_ParseRaw. `depth`
  // counts the reader levels above this one: each sequence adds two (its item list,
  // then each item's data set).
  int ParseLevel(Syntax syntax, Cursor& at, DICOMObject* target, int depth);

  // Shared steps of the readers. Each reports what went wrong; 0 means stop with 0.
  struct LevelState {
    uint16_t LastGroup = 0;
    uint16_t LastElement = 0;
    uint32_t GroupLength = 0xFFFFFFFF;
  };
  // Reads that tell whether their bytes were there, within the cursor's end; what they
  // read is consumed.
  static bool Read16(Cursor& at, uint16_t& value);
  static bool Read32(Cursor& at, uint32_t& value);
  static bool ReadRaw(Cursor& at, unsigned char* bytes, uint32_t count);
  static bool SkipRaw(Cursor& at, uint32_t count);
  // True when one more byte can be read before the cursor's end.
  static bool MoreWithin(Cursor& at) { return at.Consumed < at.End && at.In.MoreInput(); }
  // The same for element headers: a failure is reported (kTruncatedHeader with `tag`).
  int ReadHeader16(Cursor& at, uint16_t& value, uint32_t tag);
  int ReadHeader32(Cursor& at, uint32_t& value, uint32_t tag);
  int ReadHeaderBytes(Cursor& at, unsigned char* bytes, uint32_t count, uint32_t tag);
  // The rest of an explicit header after its VR letters: the VR code, then two reserved
  // bytes and a 32-bit length for the long-form VRs, a 16-bit length for the others.
  int ReadExplicitLength(Cursor& at, const unsigned char letters[2], uint16_t& vrCode, uint32_t& length, uint32_t tag);
  // True when `count` more bytes lie before the cursor's end and the source can still
  // deliver them (queued or per SourceLimit).
  bool Available(Cursor& at, uint64_t count);
  // Group order check, new-group bookkeeping (before the element number is read).
  int CheckGroupOrder(LevelState& state, uint16_t group, const char* text);
  void EnterGroup(LevelState& state, uint16_t group);
  // Element order check and bookkeeping, after the element number is read.
  int CheckElementOrder(LevelState& state, uint16_t element, const char* text);
  // The refusal of a length the source cannot deliver, then the invalid-length check
  // (odd, or larger than the group length).
  int CheckLength(Cursor& at, const LevelState& state, uint32_t tag, uint32_t length, const char* text);
  int LengthFits(Cursor& at, uint32_t tag, uint32_t length, const char* text);
  // Reads a value of `length` (rounded up to even) straight into v's own memory; 0
  // (reported) when no memory was obtained or the source ended. The length must have
  // passed LengthFits.
  int ReadValue(Cursor& at, VR& v, uint32_t length, uint32_t tag, const char* text);
  // Values are held little endian: one just read in big endian is converted by its VR.
  static void HoldLittleEndian(const Buffer& source, VR* v);
  // A group length from the first min(length, 4) value bytes, little endian.
  static void CaptureGroupLength(LevelState& state, const VR& v, uint32_t length);
  // Results of ParseItem.
  enum ItemResult : int {
    kItemFailed = 0,
    kItemRead = 1,
    kLevelEnds = 2,  // a sequence or item delimiter: the level is complete
  };
  // Item handling of group FFFE: delimiters end the level, items are read into new data
  // objects with the reader of `syntax` and pushed as sequence items.
  ItemResult ParseItem(Syntax syntax, Cursor& at, DICOMObject* target, uint16_t element, const LevelState& state,
                       int depth, const char* lengthText);
  // The items of a sequence element just pushed, from the same source: undefined length
  // up to its delimiter (an undefined-length UN holds them in implicit VR little endian),
  // known length up to its end.
  int ParseSequence(Syntax syntax, Cursor& at, DICOMObject* target, VR* v, uint32_t length, int depth,
                    const char* lengthText);
  // The level below, in `syntax` and byte order `order`, up to the end of a value of
  // known length `length` (kUndefinedLength: up to a delimiter or the present end); the
  // source's byte order is the caller's again afterwards. What a delimiter leaves of a
  // known-length value is skipped.
  int ParseNested(Syntax syntax, ByteOrder order, Cursor& at, DICOMObject* target, int depth, uint32_t length,
                  uint32_t tag, const char* lengthText);
  // Encapsulated_Parse on a cursor.
  int ParseFragments(Cursor& at, DICOMObject* target);
  // Dynamic_Parse's steps. At the first element after the meta information, the syntax
  // its (0002,0010) named (`pendingCode`; 0, unknown, is reported with `lastTag`, the tag
  // of the element before) becomes `code`, and a change of byte order applies to the
  // group number just read too.
  int TakeTransferSyntax(Buffer& source, uint32_t lastTag, int pendingCode, int& code, uint16_t& group);
  // The VR and length of an element in `code`; with `sniff` (the first data element) its
  // first bytes choose implicit or explicit VR little endian first.
  int ReadDynamicHeader(Cursor& at, bool sniff, int& code, uint32_t tag, uint16_t& vrCode, uint32_t& length);
  // Pushes into the target; a refused element is destroyed and the read stops.
  int PushElement(DICOMObject* target, VR* v);
  int DepthAllowed(int depth, uint32_t tag);

  // Writers' shared steps. An element is written in the implicit or explicit form
  // (WrittenVR picks its VR), its items as undefined-length items each ended by an item
  // delimiter, then a sequence delimiter; pixel data items go to Encapsulated_Encode.
  // `handOver`: the element is destroyed next, so a large value may move into the target.
  // In big endian the value is converted first (ToBigEndian): every writer empties the
  // object it writes, so the element is not used again.
  void WriteElement(Syntax syntax, VR* v, Buffer& target, bool handOver = false);
  // Item and delimiter headers: FFFE, the element, a 32-bit length.
  static void WriteItemHeader(Buffer& target, uint16_t element, uint32_t length);
  void WriteSequenceItems(Syntax syntax, VR* v, Buffer& target);
  uint16_t WrittenVR(const VR* v) const;
  // Bytes held without items under a tag that is read as a sequence (they came with VR
  // 00 00 or another VR that is not SQ) are no item list a reader could parse: explicit
  // VR writes them as UN (WrittenVR), implicit VR, where the dictionary gives the VR,
  // cannot carry them and leaves the element out. UN is not among them: it holds a
  // sequence in implicit VR little endian, as it is written there.
  bool BytesUnderSequenceTag(const VR* v) const;
  // Converts a held (little-endian) value to big endian by the VR it is written with.
  void ToBigEndian(VR* v);
  // A group length that has been written: once its group is complete its value is set
  // to the bytes actually written for the group (the object's running count is that of
  // implicit VR without sequences, so it differs for items and long explicit headers).
  struct GroupLengthMark {
    bool Active = false;
    uint64_t ValueOffset = 0;              // of its 4 value bytes among the target's pending output
    uint64_t Start = 0;                    // pending output count when the group's elements began
    uint32_t Value = 0;                    // as written
    ByteOrder ValueOrder = kLittleEndian;  // of the value bytes as written
  };
  void WriteGroupLength(Syntax syntax, VR* v, Buffer& target, GroupLengthMark& mark);
  static void CloseGroupLength(Buffer& target, GroupLengthMark& mark);
  // Implicit_Encode and Explicit_Encode: only (0000,0000) of the group lengths is kept.
  int EncodeLevel(Syntax syntax, DICOMObject* object, Buffer& target);
};
