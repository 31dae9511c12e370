// The codecs that follow the transfer syntax named inside the data: the self-adapting
// file decoder and the writer of Part-10 data sets.
#include "core/ByteOrder.h"
#include "core/ReportError.h"
#include "encoding/DataSetCodec.h"
#include "encoding/TransferSyntaxTable.h"

namespace {

constexpr uint16_t kSQ = VRCodeOf('S', 'Q');
bool IsTransferSyntaxTag(uint16_t group, uint16_t element) { return Tag::kTransferSyntaxUID.Is(group, element); }

// The first data element tells implicit from explicit VR little endian: the second byte
// after its tag is a VR letter in explicit VR, and the second length byte, small for any
// ordinary element, in implicit VR. Big endian stays as it is.
int SniffedCode(const unsigned char afterTag[2], int code) {
  if (afterTag[1] <= 10) return code == kExplicitLittleEndian ? kImplicitLittleEndian : code;
  return code == kImplicitLittleEndian ? kExplicitLittleEndian : code;
}

}  // namespace

int DataSetCodec::TakeTransferSyntax(Buffer& source, uint32_t lastTag, int pendingCode, int& code, uint16_t& group) {
  if (!pendingCode) {
    ReportError(2, codec_text::kUnknownTransferSyntax, static_cast<int>(lastTag));
    return 0;
  }
  if (pendingCode != code && ByteOrderOf(pendingCode) != ByteOrderOf(code)) {
    group = SwapUInt16(group);
    source.SetInputOrder(ByteOrderOf(pendingCode));
  }
  code = pendingCode;
  return 1;
}

int DataSetCodec::ReadDynamicHeader(Cursor& at, bool sniff, int& code, uint32_t tag, uint16_t& vrCode,
                                    uint32_t& length) {
  unsigned char afterTag[2] = {0, 0};
  if (sniff) {
    if (!ReadHeaderBytes(at, afterTag, 2, tag)) return 0;
    code = SniffedCode(afterTag, code);
  }
  if (code != kImplicitLittleEndian) {
    // The sniffed bytes are the VR letters.
    if (!sniff && !ReadHeaderBytes(at, afterTag, 2, tag)) return 0;
    return ReadExplicitLength(at, afterTag, vrCode, length, tag);
  }
  if (!sniff) return ReadHeader32(at, length, tag);
  // The sniffed bytes are the low half of the 32-bit length.
  unsigned char bytes[4] = {afterTag[0], afterTag[1], 0, 0};
  if (!ReadHeaderBytes(at, bytes + 2, 2, tag)) return 0;
  length = LoadLE32(bytes);
  return 1;
}

int DataSetCodec::Dynamic_Parse(Buffer& source, DICOMObject* target, int code) {
  if (!target) return 0;
  source.SetInputOrder(ByteOrderOf(code));
  Cursor at(source);
  LevelState state;
  // The (0002,0010) read last, as its table code (0 when the UID is not in the table),
  // until the first element after the meta information acts on it.
  bool transferSyntaxPending = false;
  int pendingCode = 0;
  // Whether the first data element is still to come.
  bool sniffPending = true;

  while (MoreWithin(at)) {
    uint16_t group = 0, element = 0;
    if (!ReadHeader16(at, group, TagOf(state.LastGroup, state.LastElement))) return 0;
    if (!CheckGroupOrder(state, group, codec_text::kDynGroupOrder)) return 0;
    if (group > kMetaGroup && transferSyntaxPending) {
      if (!TakeTransferSyntax(source, TagOf(state.LastGroup, state.LastElement), pendingCode, code, group)) return 0;
      transferSyntaxPending = false;
    }
    EnterGroup(state, group);
    if (!ReadHeader16(at, element, TagOf(state.LastGroup, state.LastElement))) return 0;
    if (!CheckElementOrder(state, element, codec_text::kDynElementOrder)) return 0;
    const uint32_t tag = TagOf(group, element);

    if (group == kItemGroup) {
      const Syntax nested = code == kImplicitLittleEndian ? Syntax::kImplicit : Syntax::kExplicit;
      ItemResult r = ParseItem(nested, at, target, element, state, 0, codec_text::kDynamicItemLength);
      if (r == kItemFailed) return 0;
      if (r == kLevelEnds) return 1;  // a delimiter ends the data set
      continue;
    }

    const bool sniff = sniffPending && group > kMetaGroup;
    if (sniff) sniffPending = false;
    uint32_t length = 0;
    uint16_t vrCode = 0;
    if (!ReadDynamicHeader(at, sniff, code, tag, vrCode, length)) return 0;

    VR* v = new VR(group, element, 0, false);
    v->VRCode = vrCode;
    if (code == kImplicitLittleEndian && Dictionary) Dictionary->FillVRCode(v);
    const Syntax syntax = code == kImplicitLittleEndian ? Syntax::kImplicit : Syntax::kExplicit;
    if (IsTransferSyntaxTag(group, element)) {
      transferSyntaxPending = true;
      pendingCode = 0;
    }

    if (length == kUndefinedLength) {
      if (!ParseSequence(syntax, at, target, v, length, 0, codec_text::kDynamicLength)) return 0;
      continue;
    }
    if (length != 0 && !CheckLength(at, state, tag, length, codec_text::kDynamicLength)) {
      delete v;
      return 0;
    }
    if (v->VRCode == kSQ) {
      if (!ParseSequence(syntax, at, target, v, length, 0, codec_text::kDynamicLength)) return 0;
      continue;
    }
    if (length != 0) {
      if (!ReadValue(at, *v, length, tag, codec_text::kDynamicLength)) {
        delete v;
        return 0;
      }
      HoldLittleEndian(source, v);
      if (element == 0) CaptureGroupLength(state, *v, length);
    }
    if (IsTransferSyntaxTag(group, element)) pendingCode = TransferSyntaxCodeOfValue(v->Data, v->Length);
    if (!PushElement(target, v)) return 0;
  }
  return 1;
}

int DataSetCodec::Dynamic_Encode(DICOMObject* object, Buffer& target, int code) {
  if (!object) return 0;
  target.SetOutputOrder(ByteOrderOf(code));
  // The (0002,0010) written last, kept until the first element after the meta
  // information switches to the syntax it names.
  VR* pending = nullptr;
  GroupLengthMark mark;
  int result = 1;
  while (VR* v = object->Pop()) {
    if (pending && v->Group > kMetaGroup) {
      const int row = TransferSyntaxCodeOfValue(pending->Data, pending->Length);
      delete pending;
      pending = nullptr;
      if (!row) {
        delete v;
        result = 0;
        break;
      }
      if (row != code) target.SetOutputOrder(ByteOrderOf(row));
      code = row;
    }
    const Syntax syntax = code == kImplicitLittleEndian ? Syntax::kImplicit : Syntax::kExplicit;
    if (v->Element == 0) {
      CloseGroupLength(target, mark);
      // Implicit VR keeps every group length, explicit VR only the meta group's. Its
      // value becomes the bytes written for the group, which in explicit VR is the
      // running count plus 4 for each long-form header, normally (0002,0001) alone.
      if (syntax == Syntax::kImplicit || v->Group == kMetaGroup) WriteGroupLength(syntax, v, target, mark);
      delete v;
      continue;
    }
    // The transfer syntax element is read again after it is written.
    WriteElement(syntax, v, target, !IsTransferSyntaxTag(v->Group, v->Element));
    if (IsTransferSyntaxTag(v->Group, v->Element)) {
      delete pending;
      pending = v;
    } else {
      delete v;
    }
  }
  CloseGroupLength(target, mark);
  delete pending;
  return result;
}
