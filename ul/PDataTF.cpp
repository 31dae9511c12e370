#include "ul/PDataTF.h"

#include <cstdint>
#include <new>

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

// Walks the pending output of a buffer from its start and hands out its bytes, piece by
// piece, as areas of the buffer's own chunks: nothing is copied and nothing moves inside
// the chunks, so a message goes from its chunks to the wire without a copy.
class OutputCursor {
 public:
  explicit OutputCursor(Buffer& from) : From(from) {}

  // Appends areas holding up to the next `n` bytes to `pieces` (from `count` on, up to
  // `most` entries); the number of bytes handed out, 0 when the output is used up.
  uint32_t Next(uint32_t n, iovec* pieces, int& count, int most) {
    uint32_t handed = 0;
    while (handed < n && count < most && Chunk < From.OutputChunks.Count()) {
      BufferSpace* chunk = From.OutputChunks[Chunk];
      uint32_t unread = chunk->Position - Offset;
      if (unread == 0) {
        ++Chunk;
        Offset = 0;
        continue;
      }
      uint32_t piece = unread < n - handed ? unread : n - handed;
      pieces[count++] = iovec{chunk->Bytes + Offset, piece};
      Offset += piece;
      handed += piece;
    }
    return handed;
  }

 private:
  Buffer& From;
  uint32_t Chunk = 0;
  uint32_t Offset = 0;
};

// Drops a buffer's pending output (the queue owns its chunks) without sending it.
void DropOutput(Buffer& buffer) {
  for (uint32_t i = 0; i < buffer.OutputChunks.Count(); ++i) delete buffer.OutputChunks[i];
  buffer.OutputChunks.Clear();
  buffer.OutputCount = 0;
}

// Message bytes per fragment for our and the peer's maximum PDU lengths (0: none);
// 0 when nothing fits.
uint32_t FragmentLimit(uint32_t ownMaxLength, uint32_t peerMaxLength) {
  uint32_t most = ownMaxLength ? ownMaxLength : kMaxFragmentData + kPDUHeaderBytes;
  if (peerMaxLength != 0 && peerMaxLength < most) most = peerMaxLength;
  return most > kPDUHeaderBytes ? most - kPDUHeaderBytes : 0;
}

void Put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

}  // namespace

int PDataTF::Write(Buffer& stream, bool endsMessage) {
  uint64_t total = MsgBuffer.OutputCount;
  if (total == 0) return 1;
  uint32_t limit = FragmentLimit(MaxSentLength, PeerMaxLength);
  if (limit == 0) {
    DropOutput(MsgBuffer);
    return 0;
  }
  int32_t saved = Length;
  OutputCursor message(MsgBuffer);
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
    h[0] = kPDUType;                              // 0
    h[1] = 0;                                     // 1: reserved
    Put32(h + 2, static_cast<uint32_t>(Length));  // 2-5
    Put32(h + 6, PDV.Length);                     // 6-9
    h[10] = PDV.PresentationContextID;            // 10
    h[11] = PDV.MsgHeader;                        // 11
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
  DropOutput(MsgBuffer);
  Length = saved;
  return sending ? 1 : 0;
}

int PDataTF::Read(Buffer& stream) {
  stream.ReadFailed = false;
  if (Length == 0) {
    uint8_t reserved = 0;
    uint32_t pduLength = 0;
    stream.ReadUInt8(reserved);    // 1
    stream.ReadUInt32(pduLength);  // 2-5
    // The count of unconsumed bytes is signed: a longer PDU could never be counted down.
    if (stream.ReadFailed || pduLength > INT32_MAX) return DropMessage();
    if (MaxReceivedLength != 0 && pduLength > MaxReceivedLength) return DropMessage();
    Reserved1 = reserved;
    Length = static_cast<int32_t>(pduLength);
  }
  MsgStatus = 0;
  bool fragmentRead = false;
  while (Length > 0) {
    uint32_t itemLength = 0;
    uint8_t id = 0;
    uint8_t header = 0;
    stream.ReadUInt32(itemLength);  // fragment 0-3
    if (stream.ReadFailed) return DropMessage();
    // A fragment holds at least its ID and control header, and all of it lies in this
    // PDU: one that ran into the next PDU would read that PDU's header as message bytes.
    if (itemLength < 2 || uint64_t{itemLength} + 4 > static_cast<uint32_t>(Length))
      return DropMessage();
    stream.ReadUInt8(id);      // fragment 4
    stream.ReadUInt8(header);  // fragment 5
    if (stream.ReadFailed) return DropMessage();
    uint32_t data = itemLength - 2;
    if (MsgBuffer.InputCount + data > kMaxMessageBytes) return DropMessage();
    if (!MessageBegun) {
      // Commands are small; a data set's large values are placed as they arrive.
      Finder.Start((header & kMsgHeaderCommand) || !PlaceValues ? 0 : MessageSyntaxCode(id));
      MessageBegun = true;
      Value = nullptr;
    } else if (MsgBuffer.InputCount != GatheredTo) {
      // Something else took bytes from the message meanwhile: no more placing in it.
      Finder.Stop();
      Value = nullptr;
    }
    if (data != 0 && !GatherFragment(stream, data)) return DropMessage();  // fragment 6..
    PDV.Length = itemLength;
    PDV.PresentationContextID = id;
    PDV.MsgHeader = header;
    fragmentRead = true;
    Length -= static_cast<int32_t>(itemLength + 4);
    if (header & kMsgHeaderLast) {
      MsgStatus = 1;
      PresentationContextID = id;
      EndGathering();
      return 1;
    }
  }
  if (fragmentRead) PresentationContextID = PDV.PresentationContextID;
  return 1;
}

int PDataTF::GatherFragment(Buffer& stream, uint32_t n) {
  Plain = nullptr;
  while (n != 0) {
    if (Finder.What() == LargeValueFinder::Next::Value && !Value && !StartValue()) Finder.Stop();
    uint32_t step = n < Finder.Want() ? n : Finder.Want();
    uint32_t moved = Value ? GatherValue(stream, step) : GatherPlain(stream, step, n);
    if (moved == 0) return 0;
    n -= moved;
  }
  GatheredTo = MsgBuffer.InputCount;
  return 1;
}

// Plain bytes go into a chunk with room for the rest of the fragment, but no more than
// kPlainChunkBytes: a length the peer announced never sizes memory before its bytes came.
uint32_t PDataTF::GatherPlain(Buffer& stream, uint32_t n, uint32_t fragmentLeft) {
  if (!Plain || Plain->Capacity == PlainRoom) {
    Plain = new BufferSpace(fragmentLeft < kPlainChunkBytes ? fragmentLeft : kPlainChunkBytes);
    PlainRoom = Plain->Capacity;
    Plain->Capacity = 0;  // an input chunk's Capacity counts the bytes it holds
    if (!AppendInputChunk(Plain)) {
      Plain = nullptr;
      return 0;
    }
  }
  if (n > PlainRoom - Plain->Capacity) n = PlainRoom - Plain->Capacity;
  unsigned char* to = Plain->Bytes + Plain->Capacity;
  // The decoder must never pull raw PDU bytes through a link: the bytes are read here.
  if (!stream.ReadBytes(to, n)) return 0;
  Plain->Capacity += n;
  MsgBuffer.InputCount += n;
  if (Finder.What() == LargeValueFinder::Next::Header)
    Finder.Saw(to, n);
  else
    Finder.Passed(n);
  return n;
}

// Memory for the whole value, as the element will hold it. Its length is the one the
// data set announces (at most LargeValueFinder::kMaxValue), but its pages are only taken
// as its bytes arrive, and it goes with the message when that is dropped.
bool PDataTF::StartValue() {
  uint32_t size = Finder.Want();
  unsigned char* bytes = new (std::nothrow) unsigned char[size];
  if (!bytes) return false;
  AdviseHugePages(bytes, size);
  Value = new BufferSpace(bytes, 0);
  Value->Borrowed = 0;
  ValueRoom = size;
  if (!AppendInputChunk(Value)) {
    Value = nullptr;
    return false;
  }
  Plain = nullptr;  // plain bytes after the value start a chunk of their own
  return true;
}

uint32_t PDataTF::GatherValue(Buffer& stream, uint32_t n) {
  if (!stream.ReadBytes(Value->Bytes + Value->Capacity, n)) return 0;
  Value->Capacity += n;
  MsgBuffer.InputCount += n;
  Finder.Passed(n);
  if (Value->Capacity == ValueRoom) Value = nullptr;
  return n;
}

bool PDataTF::AppendInputChunk(BufferSpace* chunk) {
  uint32_t before = MsgBuffer.InputChunks.Count();
  if (chunk->Bytes) MsgBuffer.InputChunks.Add(chunk);
  if (MsgBuffer.InputChunks.Count() != before) return true;
  delete chunk;
  return false;
}

void PDataTF::EndGathering() {
  Finder.Stop();
  MessageBegun = false;
  Plain = nullptr;
  Value = nullptr;
}

int PDataTF::MessageSyntaxCode(uint8_t) { return 0; }

void PDataTF::DiscardMessage() {
  MsgBuffer.DiscardAll();
  MsgBuffer.Link = nullptr;
  MsgStatus = 0;
  EndGathering();
}

int PDataTF::DropMessage() {
  DiscardMessage();
  Length = 0;
  return 0;
}
