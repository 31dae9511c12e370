#include "ul/PDU_Service.h"

#include <cstring>
#include <new>

#include "core/ReportError.h"
#include "core/WellKnown.h"
#include "encoding/TransferSyntaxTable.h"

namespace {

const char kNoTransferSyntax[] = "no UID associated with PCID %d during load of DCM file in ParseRawVRIntoDCM\n";
const char kInternalError[] = "Internal error during load of DCM file in ParseRawVRIntoDCM\n";

// Message control headers set before a send; the last-fragment bit is PDataTF's.
const uint8_t kDataSetHeader = 0;

// The writer and the reader of each transfer-syntax code.
struct SyntaxCodecs {
  int Code;
  int (DataSetCodec::*Encode)(DICOMObject* object, Buffer& target);
  int (DataSetCodec::*Parse)(Buffer& source, DICOMObject* target);
};

// clang-format off
const SyntaxCodecs kSyntaxCodecs[] = {
  {kImplicitLittleEndian, &DataSetCodec::ImplicitLittleEndian_Encode, &DataSetCodec::ImplicitLittleEndian_Parse},
  {kExplicitLittleEndian, &DataSetCodec::ExplicitLittleEndian_Encode, &DataSetCodec::ExplicitLittleEndian_Parse},
  {kExplicitBigEndian,    &DataSetCodec::ExplicitBigEndian_Encode,    &DataSetCodec::ExplicitBigEndian_Parse},
};
// clang-format on

// The row of `code`; none for a code without codecs.
const SyntaxCodecs* CodecsOf(int code) {
  for (const SyntaxCodecs& row : kSyntaxCodecs)
    if (row.Code == code) return &row;
  return nullptr;
}

}  // namespace

int PDU_Service::SendCommand(DICOMObject* object, const UID& abstractSyntax) {
  return SendMessage(object, abstractSyntax, 0);
}

int PDU_Service::SendDataSet(DICOMObject* object, const UID& abstractSyntax) {
  return SendMessage(object, abstractSyntax, 1);
}

int PDU_Service::SendCommandOnContext(DICOMObject* object, uint8_t id) {
  UID transferSyntax;
  if (!IsConnected() || !object || !FindTransferSyntaxOfContext(id, transferSyntax)) return 0;
  if (!AtProtocolPoint(ProtocolPoint::kCommandOut, object)) return 0;
  // Command sets always travel in implicit VR little endian.
  if (!ImplicitLittleEndian_Encode(object, MsgBuffer)) {
    MsgBuffer.DiscardAll();
    return 0;
  }
  PDataTF::PresentationContextID = id;
  MsgHeader = kMsgHeaderCommand;
  return WriteMessage(true);
}

int PDU_Service::SendMessage(DICOMObject* object, const UID& abstractSyntax, int isData) {
  if (!IsConnected()) return 0;
  if (!FindProposedContext(abstractSyntax)) return 0;
  if (!isData && !AtProtocolPoint(ProtocolPoint::kCommandOut, object)) return 0;
  uint8_t id = EncodeMessage(object, MsgBuffer, abstractSyntax, isData);
  if (id == 0) {
    // Nothing of a refused message may lead the next one.
    MsgBuffer.DiscardAll();
    return 0;
  }
  PDataTF::PresentationContextID = id;
  MsgHeader = isData ? kDataSetHeader : kMsgHeaderCommand;
  return WriteMessage(true);
}

int PDU_Service::WriteMessage(bool endsMessage) {
  if (PDataTF::Write(*this, endsMessage)) return 1;
  // A failed send closed the link under the message; nothing of it may reach a later
  // peer. (A message with no room in the peer's PDUs fails with the link kept.)
  if (!IsConnected()) DropQueued();
  return 0;
}

int PDU_Service::EncodeWithCode(DICOMObject* object, Buffer& target, int code) {
  const SyntaxCodecs* codecs = CodecsOf(code);
  return codecs ? (this->*codecs->Encode)(object, target) : 0;
}

uint8_t PDU_Service::EncodeMessage(DICOMObject* object, Buffer& target, const UID& abstractSyntax, int isData) {
  if (!object) return 0;
  uint8_t id = 0;
  const TransferSyntaxRow* row = TransferSyntaxRows();
  for (; row->UID; ++row) {
    id = FindAcceptedContext(abstractSyntax, UID(row->UID));
    if (id) break;
  }
  if (!id) return 0;
  // Command sets always travel in implicit VR little endian.
  int code = isData ? row->Code : kImplicitLittleEndian;
  return EncodeWithCode(object, target, code) ? id : 0;
}

uint8_t PDU_Service::EncodeAnyContext(DICOMObject* object, Buffer& target) {
  if (!object) return 0;
  uint8_t id = 0;
  const TransferSyntaxRow* row = TransferSyntaxRows();
  for (; row->UID; ++row) {
    id = FindContextByTransferSyntax(UID(row->UID));
    if (id) break;
  }
  if (!id) return 0;
  return EncodeWithCode(object, target, row->Code) ? id : 0;
}

void PDU_Service::RecordTransferSyntax(DICOMObject* target, const UID& transferSyntax) {
  uint32_t n = transferSyntax.CharCount();
  VR* held = target->GetVR(Tag::kTransferSyntaxUID.Group, Tag::kTransferSyntaxUID.Element);
  if (held) {
    uint32_t before = held->Length;
    if (held->ReAlloc(n) && n != 0) {
      unsigned char* value = static_cast<unsigned char*>(held->Data);
      std::memcpy(value, transferSyntax.Chars(), n);
      if (n & 1) value[n] = 0;
    }
    target->AdjustLength(held, before);
    return;
  }
  char* text = new (std::nothrow) char[n + 1];
  if (!text) return;
  std::memcpy(text, transferSyntax.Chars(), n + 1);
  VR* element = new (std::nothrow) VR(Tag::kTransferSyntaxUID.Group, Tag::kTransferSyntaxUID.Element, n, text);
  if (!element) {
    delete[] text;
    return;
  }
  if (!target->Push(element)) delete element;
}

int PDU_Service::ParseRawVRIntoDCM(uint8_t id, Buffer& source, DICOMObject* target) {
  UID transferSyntax;
  if (!FindTransferSyntaxOfContext(id, transferSyntax)) {
    ReportError(2, kNoTransferSyntax, id);
    return 0;
  }
  int code = TransferSyntaxCode(transferSyntax.Chars());
  if (!code || !target) return 0;
  RecordTransferSyntax(target, transferSyntax);
  const SyntaxCodecs* codecs = CodecsOf(code);
  if (!codecs) {
    ReportError(2, kInternalError, 0);
    return 0;
  }
  return (this->*codecs->Parse)(source, target);
}

int PDU_Service::DecodeMessage(DICOMObject* object) {
  // Detached, a decoder that runs short stops instead of reading PDU bytes as message.
  MsgBuffer.Link = nullptr;
  int decoded = ParseRawVRIntoDCM(PDataTF::PresentationContextID, MsgBuffer, object);
  // What the decoder left over belongs to no message.
  MsgBuffer.DiscardAll();
  MsgStatus = 0;
  if (decoded) return 1;
  // A message on a context that was never accepted is the peer's fault; one that does
  // not decode, ours to refuse.
  UID transferSyntax;
  if (FindTransferSyntaxOfContext(PDataTF::PresentationContextID, transferSyntax))
    AbortAndClose();
  else
    ProviderAbort(UlEvent::kInvalid);
  return 0;
}

int PDU_Service::ReadFragments() {
  PDataReadResult read = PDataTF::Read(*this);
  if (read == kPDataRead)
    return (PDV.MsgHeader & kMsgHeaderCommand) || AtProtocolPoint(ProtocolPoint::kDataSetFragment, nullptr);
  // The bytes were there but make no message: the peer is told. Bytes that never came
  // mean a silent or vanished peer.
  if (read == kPDataUnusable && IsConnected()) {
    ProviderAbort(UlEvent::kInvalid);
  } else {
    CloseLink();
    State = UlState::kSta1;
  }
  return 0;
}

int PDU_Service::ReceiveMessage(DICOMObject* object) {
  if (!IsConnected() || !object) return 0;
  // AwaitMessage may have seen all of it already.
  if (MsgStatus) return DecodeMessage(object);
  for (;;) {
    if (!ReadMessagePDU()) return 0;
    if (MsgStatus) return DecodeMessage(object);
  }
}

int PDU_Service::ReceiveMessagePiece(std::vector<unsigned char>& out, uint8_t& id, bool& last) {
  last = false;
  if (!IsConnected()) return 0;
  // Bytes AwaitMessage let in come first.
  if (MsgBuffer.InputCount() == 0 && !MsgStatus) {
    PlaceValues = false;
    int read = ReadMessagePDU();
    PlaceValues = true;
    if (!read) return 0;
  }
  uint64_t n = MsgBuffer.InputCount();
  if (n != 0) {
    size_t at = out.size();
    try {
      out.resize(at + n);
    } catch (const std::bad_alloc&) {
      AbortAndClose();
      return 0;
    }
    MsgBuffer.Link = nullptr;
    MsgBuffer.ReadBytes(out.data() + at, static_cast<uint32_t>(n));
  }
  id = PDV.PresentationContextID;
  if (MsgStatus) {
    last = true;
    MsgStatus = 0;
    MsgBuffer.DiscardAll();
  }
  return 1;
}

int PDU_Service::AwaitMessage() {
  if (!IsConnected()) return 0;
  PlaceValues = false;
  int read = 1;
  while (read && MsgBuffer.InputCount() == 0 && !MsgStatus) read = ReadMessagePDU();
  PlaceValues = true;
  return read;
}

int PDU_Service::SendDataSetPiece(const unsigned char* bytes, uint32_t count, uint8_t id, bool last) {
  if (!IsConnected() || count == 0) return 0;
  // The bytes go out from where they lie; Write drops the output before we return.
  if (!MsgBuffer.BorrowOutput(bytes, count)) return 0;
  PDataTF::PresentationContextID = id;
  MsgHeader = kDataSetHeader;
  return WriteMessage(last);
}

uint8_t PDU_Service::DataSetContext(const UID& abstractSyntax, UID& transferSyntax) {
  for (const TransferSyntaxRow* row = TransferSyntaxRows(); row->UID; ++row) {
    uint8_t id = FindAcceptedContext(abstractSyntax, UID(row->UID));
    if (id) {
      transferSyntax.Assign(row->UID);
      return id;
    }
  }
  return 0;
}

int PDU_Service::ReadMessagePDU() {
  // A previous call stopped inside a P-DATA-TF PDU: its next fragments come first.
  if (PDataTF::Length != 0) return ReadFragments();
  uint8_t type = 0;
  if (!ReadPDUType(type)) {
    // Time-out or the peer's close. A message begun can no longer be finished.
    if (!IsConnected() || MsgBuffer.InputCount() != 0) CloseLink();
    return 0;
  }
  UlEvent event = ReadFixedPDU(EventOfPDUType(type));
  switch (ActionFor(UlState::kSta6, event)) {
    case UlAction::kDT2:
      return ReadFragments();
    case UlAction::kAR2:
      // A message begun will not be finished: the peer asked to end the association.
      DiscardMessage();
      if (AtProtocolPoint(ProtocolPoint::kReleaseRequested, nullptr) && AReleaseRP::Write(*this))
        AwaitClose(UlState::kSta13Quiet);
      return 0;
    case UlAction::kAA3:
    case UlAction::kAA4:
      CloseLink();
      State = UlState::kSta1;
      return 0;
    default:
      ProviderAbort(event);
      return 0;
  }
}
