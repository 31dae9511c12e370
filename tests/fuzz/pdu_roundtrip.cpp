// Read, write, read again, write again, for the PDU its first byte names: what the
// writer makes of a PDU it read must read back, and write to the same bytes. For
// P-DATA-TF the first message of the stream is sent again in fragments and must arrive
// with the same bytes, context and kind.
#include "FuzzSupport.h"
#include "PDataReceiver.h"
#include "ul/AAssociate.h"
#include "ul/FixedPDUs.h"

namespace {

using fuzz::Bytes;

// Bytes a fresh PDU of type P writes after reading `in` (after its type byte); false
// when it cannot be read.
template <class P>
bool Rewrite(const Bytes& in, Bytes& out) {
  fuzz::MemoryStream stream(in.data(), in.size(), kBigEndian);
  uint8_t type = 0;
  stream.ReadUInt8(type);
  P pdu;
  // 1 is a whole read for every PDU (a P-DATA-TF cut short gives -1).
  if (pdu.Read(stream) != 1) return false;
  pdu.Write(stream);
  out = stream.Out;
  return true;
}

template <class P>
void RoundTrip(const Bytes& input) {
  Bytes first, second;
  if (!Rewrite<P>(input, first)) return;
  if (!Rewrite<P>(first, second)) fuzz::Fail("a written PDU does not read back");
  if (first != second) fuzz::Fail("a PDU read back writes other bytes");
}

void MessageRoundTrip(const Bytes& input) {
  fuzz::MemoryStream stream(input.data(), input.size(), kBigEndian);
  fuzz::PDataReceiver receiver;
  fuzz::Message message;
  if (!fuzz::ReceiveMessage(receiver, stream, message) || message.Data.empty()) return;

  // The PDU length the peer allows comes from the first PDU's reserved byte, so that
  // fragments of many sizes are made (from 7: the smallest with room for a message
  // byte); 0 leaves the full fragments.
  fuzz::PDataReceiver sender;
  sender.PeerMaxLength = input.size() > 1 && input[1] != 0 ? 7 + input[1] * 16u : 0;
  sender.PresentationContextID = message.ContextID;
  sender.MsgHeader = message.Header & kMsgHeaderCommand;
  sender.MsgBuffer.WriteBytes(message.Data.data(), static_cast<uint32_t>(message.Data.size()));
  fuzz::MemoryStream wire(nullptr, 0, kBigEndian);
  if (!sender.Write(wire)) fuzz::Fail("a received message cannot be sent");

  fuzz::MemoryStream back(wire.Out.data(), wire.Out.size(), kBigEndian);
  fuzz::PDataReceiver again;
  fuzz::Message echoed;
  if (!fuzz::ReceiveMessage(again, back, echoed)) fuzz::Fail("a sent message does not arrive");
  if (echoed.Data != message.Data) fuzz::Fail("a sent message arrives with other bytes");
  if (echoed.ContextID != message.ContextID) fuzz::Fail("a sent message arrives on another context");
  if ((echoed.Header ^ message.Header) & kMsgHeaderCommand) fuzz::Fail("a sent message arrives as another kind");
  if (back.MoreInput()) fuzz::Fail("bytes follow the last fragment of a sent message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::QuietReports();
  Bytes input(data, data + size);
  switch (data[0]) {
    case AAssociateRQ::kPDUType:
      RoundTrip<AAssociateRQ>(input);
      break;
    case AAssociateAC::kPDUType:
      RoundTrip<AAssociateAC>(input);
      break;
    case AAssociateRJ::kPDUType:
      RoundTrip<AAssociateRJ>(input);
      break;
    case PDataTF::kPDUType:
      MessageRoundTrip(input);
      break;
    case AReleaseRQ::kPDUType:
      RoundTrip<AReleaseRQ>(input);
      break;
    case AReleaseRP::kPDUType:
      RoundTrip<AReleaseRP>(input);
      break;
    case AAbortRQ::kPDUType:
      RoundTrip<AAbortRQ>(input);
      break;
    default:
      break;
  }
  return 0;
}
