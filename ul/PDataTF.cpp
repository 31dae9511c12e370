#include "ul/PDataTF.h"

#include <cstdint>

namespace {

// Type, reserved byte and PDU length.
const uint32_t kPDUHeaderBytes = 6;

// Walks the pending output of a buffer from its start and copies it, piece by piece,
// into another buffer's output queue. Nothing is sent and nothing moves inside the
// source's chunks, so a message is copied once however many fragments it makes.
class OutputCursor {
 public:
  explicit OutputCursor(Buffer& from) : From(from) {}

  void CopyTo(Buffer& to, uint32_t n) {
    while (n != 0 && Chunk < From.OutputChunks.Count()) {
      BufferSpace* chunk = From.OutputChunks[Chunk];
      uint32_t unread = chunk->Position - Offset;
      if (unread == 0) {
        ++Chunk;
        Offset = 0;
        continue;
      }
      uint32_t piece = unread < n ? unread : n;
      to.WriteBytes(chunk->Bytes + Offset, piece);
      Offset += piece;
      n -= piece;
    }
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

// Message bytes per fragment for a peer's maximum PDU length; 0 when nothing fits.
uint32_t FragmentLimit(uint32_t peerMaxLength) {
  if (peerMaxLength == 0 || peerMaxLength >= kMaxFragmentData + kPDUHeaderBytes)
    return kMaxFragmentData;
  return peerMaxLength > kPDUHeaderBytes ? peerMaxLength - kPDUHeaderBytes : 0;
}

}  // namespace

int PDataTF::Write(Buffer& stream) {
  uint64_t total = MsgBuffer.OutputCount;
  if (total == 0) return 1;
  uint32_t limit = FragmentLimit(PeerMaxLength);
  if (limit == 0) {
    DropOutput(MsgBuffer);
    return 0;
  }
  int32_t saved = Length;
  OutputCursor message(MsgBuffer);
  uint64_t sent = 0;
  while (sent < total) {
    uint32_t n = total - sent < limit ? static_cast<uint32_t>(total - sent) : limit;
    sent += n;
    if (sent == total)
      MsgHeader |= kMsgHeaderLast;
    else
      MsgHeader &= static_cast<uint8_t>(~kMsgHeaderLast);
    PDV.PresentationContextID = PresentationContextID;
    PDV.MsgHeader = MsgHeader;
    PDV.Length = n + 2;
    Length = static_cast<int32_t>(n + kPDUHeaderBytes);
    stream.WriteUInt8(kPDUType);                        // 0
    stream.WriteUInt8(0);                               // 1: reserved
    stream.WriteUInt32(static_cast<uint32_t>(Length));  // 2-5
    stream.WriteUInt32(PDV.Length);                     // 6-9
    stream.WriteUInt8(PDV.PresentationContextID);       // 10
    stream.WriteUInt8(PDV.MsgHeader);                   // 11
    message.CopyTo(stream, n);                          // 12..
    // The bytes on the wire are those of one send per PDU; fewer sends only save calls.
    if (stream.OutputCount >= kPDataGatherBytes) stream.Flush();
  }
  stream.Flush();
  DropOutput(MsgBuffer);
  Length = saved;
  return 1;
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
    if (data != 0) {
      int moved = MsgBuffer.FillFrom(stream, data);  // fragment 6..
      // The decoder must never pull raw PDU bytes through the link.
      MsgBuffer.Link = nullptr;
      if (!moved) return DropMessage();
    }
    PDV.Length = itemLength;
    PDV.PresentationContextID = id;
    PDV.MsgHeader = header;
    fragmentRead = true;
    Length -= static_cast<int32_t>(itemLength + 4);
    if (header & kMsgHeaderLast) {
      MsgStatus = 1;
      PresentationContextID = id;
      return 1;
    }
  }
  if (fragmentRead) PresentationContextID = PDV.PresentationContextID;
  return 1;
}

int PDataTF::DropMessage() {
  MsgBuffer.DiscardAll();
  MsgBuffer.Link = nullptr;
  Length = 0;
  MsgStatus = 0;
  return 0;
}
