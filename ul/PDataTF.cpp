#include "ul/PDataTF.h"

#include <cstdint>
#include <new>

#include "core/ByteOrder.h"
#include "core/MemoryAdvice.h"

namespace {

// Type, reserved byte and PDU length.
const uint32_t kPDUHeaderBytes = 6;
// What a sent PDU has before its message bytes: its header, the fragment's item length,
// presentation context ID and control header.
const uint32_t kPDVHeaderBytes = 6;
const uint32_t kSentHeaderBytes = kPDUHeaderBytes + kPDVHeaderBytes;
// PDUs per gathered send; each takes its header and the message pieces it spans.
const int kBatchPDUs = 256;
const int kBatchPieces = 1000;  // within IOV_MAX
// Largest input chunk for the plain bytes of a received fragment.
const uint32_t kPlainChunkBytes = 64 * 1024;

// Message bytes per fragment for our and the peer's maximum PDU lengths (0: none);
// 0 when nothing fits.
uint32_t FragmentLimit(uint32_t ownMaxLength, uint32_t peerMaxLength) {
  uint32_t most = ownMaxLength ? ownMaxLength : kMaxFragmentData + kPDUHeaderBytes;
  if (peerMaxLength != 0 && peerMaxLength < most) most = peerMaxLength;
  return most > kPDUHeaderBytes ? most - kPDUHeaderBytes : 0;
}

}  // namespace

int PDataTF::Write(Buffer& stream, bool endsMessage) {
  uint64_t total = MsgBuffer.OutputCount();
  if (total == 0) return 1;
  uint32_t limit = FragmentLimit(MaxSentLength, PeerMaxLength);
  if (limit == 0) {
    MsgBuffer.DiscardOutput();
    return 0;
  }
  int32_t saved = Length;
  // The message goes from its chunks to the wire without a copy.
  Buffer::OutputWalk message(MsgBuffer);
  unsigned char headers[kBatchPDUs][kSentHeaderBytes];
  iovec pieces[kBatchPieces];
  int pdus = 0;
  int count = 0;
  uint64_t batch = 0;
  bool sending = true;
  // The bytes on the wire are those of one send per PDU; fewer sends only save calls.
  auto send = [&] {
    sending = stream.WritePieces(pieces, count) != 0;
    pdus = count = 0;
    batch = 0;
  };
  uint64_t sent = 0;
  while (sent < total && sending) {
    if (pdus == kBatchPDUs || count + 2 > kBatchPieces || batch >= kPDataGatherBytes) send();
    uint32_t n = total - sent < limit ? static_cast<uint32_t>(total - sent) : limit;
    sent += n;
    if (sent == total && endsMessage)
      MsgHeader |= kMsgHeaderLast;
    else
      MsgHeader &= static_cast<uint8_t>(~kMsgHeaderLast);
    PDV.PresentationContextID = PresentationContextID;
    PDV.MsgHeader = MsgHeader;
    PDV.Length = n + 2;
    Length = static_cast<int32_t>(n + kPDUHeaderBytes);
    unsigned char* h = headers[pdus++];
    h[0] = kPDUType;                                  // 0
    h[1] = 0;                                         // 1: reserved
    StoreBE32(h + 2, static_cast<uint32_t>(Length));  // 2-5
    StoreBE32(h + 6, PDV.Length);                     // 6-9
    h[10] = PDV.PresentationContextID;                // 10
    h[11] = PDV.MsgHeader;                            // 11
    pieces[count++] = iovec{h, kSentHeaderBytes};
    batch += kSentHeaderBytes + n;
    // 12..: the message bytes where they lie; a fragment may go on in the next send.
    for (uint32_t left = n; left != 0 && sending;) {
      if (count == kBatchPieces) send();
      uint32_t handed = message.Next(left, pieces, count, kBatchPieces);
      if (handed == 0) break;  // the output holds less than it counted
      left -= handed;
    }
  }
  if (count != 0 && sending) send();
  MsgBuffer.DiscardOutput();
  Length = saved;
  return sending ? 1 : 0;
}

uint32_t PDataTF::SentFragmentBytes() const { return FragmentLimit(MaxSentLength, PeerMaxLength); }

PDataReadResult PDataTF::Read(Buffer& stream) {
  if (Length == 0) {
    uint8_t reserved = 0;
    uint32_t pduLength = 0;
    if (!stream.TryReadUInt8(reserved) ||  // 1
        !stream.TryReadUInt32(pduLength))  // 2-5
      return DropMessage(kPDataCutShort);
    // The count of unconsumed bytes is signed: a longer PDU could never be counted down.
    if (pduLength > INT32_MAX) return DropMessage(kPDataUnusable);
    // A PDU holds at least one fragment, and a fragment at least its length, ID and
    // control header.
    if (pduLength < kPDVHeaderBytes) return DropMessage(kPDataUnusable);
    if (MaxReceivedLength != 0 && pduLength > MaxReceivedLength) return DropMessage(kPDataUnusable);
    Reserved1 = reserved;
    Length = static_cast<int32_t>(pduLength);
  }
  MsgStatus = 0;
  bool fragmentRead = false;
  while (Length > 0) {
    uint32_t itemLength = 0;
    uint8_t id = 0;
    uint8_t header = 0;
    if (!stream.TryReadUInt32(itemLength)) return DropMessage(kPDataCutShort);  // fragment 0-3
    // A fragment holds at least its ID and control header, and all of it lies in this
    // PDU: one that ran into the next PDU would read that PDU's header as message bytes.
    if (itemLength < 2 || uint64_t{itemLength} + 4 > static_cast<uint32_t>(Length)) return DropMessage(kPDataUnusable);
    if (!stream.TryReadUInt8(id) ||    // fragment 4
        !stream.TryReadUInt8(header))  // fragment 5
      return DropMessage(kPDataCutShort);
    uint32_t data = itemLength - 2;
    if (MsgBuffer.InputCount() + data > kMaxMessageBytes) return DropMessage(kPDataUnusable);
    if (!MessageBegun) {
      // Commands are small; a data set's large values are placed as they arrive.
      Finder.Start((header & kMsgHeaderCommand) || !PlaceValues ? 0 : MessageSyntaxCode(id));
      MessageBegun = true;
      StopGathering();
    } else if (MsgBuffer.InputCount() != GatheredTo) {
      // Something else took bytes from the message meanwhile: no more placing in it.
      Finder.Stop();
      StopGathering();
    }
    if (data != 0) {
      PDataReadResult gathered = GatherFragment(stream, data);  // fragment 6..
      if (gathered != kPDataRead) return DropMessage(gathered);
    }
    PDV.Length = itemLength;
    PDV.PresentationContextID = id;
    PDV.MsgHeader = header;
    fragmentRead = true;
    Length -= static_cast<int32_t>(itemLength + 4);
    if (header & kMsgHeaderLast) {
      MsgStatus = 1;
      PresentationContextID = id;
      EndGathering();
      return kPDataRead;
    }
  }
  if (fragmentRead) PresentationContextID = PDV.PresentationContextID;
  return kPDataRead;
}

PDataReadResult PDataTF::GatherFragment(Buffer& stream, uint32_t n) {
  // The plain bytes of each fragment start a chunk of their own.
  if (Gathering == Into::kPlain) StopGathering();
  while (n != 0) {
    if (Finder.What() == LargeValueFinder::Next::kValue && !GatheringInto(Into::kValue) && !StartValue()) Finder.Stop();
    uint32_t step = n < Finder.Want() ? n : Finder.Want();
    uint32_t moved = 0;
    PDataReadResult r =
        GatheringInto(Into::kValue) ? GatherValue(stream, step, moved) : GatherPlain(stream, step, n, moved);
    if (r != kPDataRead) return r;
    n -= moved;
  }
  GatheredTo = MsgBuffer.InputCount();
  return kPDataRead;
}

// Plain bytes go into a chunk with room for the rest of the fragment, but no more than
// kPlainChunkBytes: a length the peer announced never sizes memory before its bytes came.
PDataReadResult PDataTF::GatherPlain(Buffer& stream, uint32_t n, uint32_t fragmentLeft, uint32_t& moved) {
  if (!GatheringInto(Into::kPlain)) {
    Gathering = Into::kNothing;
    if (!MsgBuffer.OpenInput(fragmentLeft < kPlainChunkBytes ? fragmentLeft : kPlainChunkBytes)) return kPDataUnusable;
    Gathering = Into::kPlain;
  }
  if (n > MsgBuffer.OpenInputRoom()) n = MsgBuffer.OpenInputRoom();
  // The decoder must never pull raw PDU bytes through a link: the bytes are read here.
  const unsigned char* at = MsgBuffer.ReceiveInput(stream, n);
  if (!at) return kPDataCutShort;
  if (Finder.What() == LargeValueFinder::Next::kHeader)
    Finder.Saw(at, n);
  else
    Finder.Passed(n);
  moved = n;
  return kPDataRead;
}

// Memory for the whole value, as the element will hold it: a block of ValueMemory's of
// exactly its size, whose pages are there already, or fresh memory whose pages are only
// taken as its bytes arrive. Its length is the one the data set announces (at most
// LargeValueFinder::kMaxValue), and it goes with the message when that is dropped.
bool PDataTF::StartValue() {
  uint32_t size = Finder.Want();
  unsigned char* bytes = ValueMemory ? ValueMemory->Take(size) : nullptr;
  if (!bytes) {
    bytes = new (std::nothrow) unsigned char[size];
    if (!bytes) return false;
    AdviseHugePages(bytes, size);
  }
  // Plain bytes after the value start a chunk of their own.
  Gathering = Into::kNothing;
  if (!MsgBuffer.OpenInput(bytes, size)) return false;
  Gathering = Into::kValue;
  return true;
}

// The value's chunk closes once it is full.
PDataReadResult PDataTF::GatherValue(Buffer& stream, uint32_t n, uint32_t& moved) {
  if (!MsgBuffer.ReceiveInput(stream, n)) return kPDataCutShort;
  Finder.Passed(n);
  moved = n;
  return kPDataRead;
}

void PDataTF::StopGathering() {
  MsgBuffer.CloseInput();
  Gathering = Into::kNothing;
}

void PDataTF::EndGathering() {
  Finder.Stop();
  MessageBegun = false;
  StopGathering();
}

int PDataTF::MessageSyntaxCode(uint8_t) { return 0; }

void PDataTF::DiscardMessage() {
  MsgBuffer.DiscardAll();
  MsgBuffer.Link = nullptr;
  MsgStatus = 0;
  EndGathering();
}

PDataReadResult PDataTF::DropMessage(PDataReadResult result) {
  DiscardMessage();
  Length = 0;
  return result;
}
