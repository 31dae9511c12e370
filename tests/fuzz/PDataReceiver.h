#pragma once
// A P-DATA-TF receiver over a memory stream, as the engine drives one: a type byte
// before each new PDU, fragments gathered until a message is whole.

#include <cstdint>

#include "FuzzSupport.h"
#include "ul/PDataTF.h"

namespace fuzz {

// Each context ID stands for an encoding, so that large values of data sets are placed
// in chunks of their own as on an association.
class PDataReceiver : public PDataTF {
 protected:
  int MessageSyntaxCode(uint8_t id) override {
    static const int kCodes[] = {0, 100, 101, 102};
    return kCodes[id % 4];
  }
};

// A received message: its bytes, the context of its fragments, its control header.
struct Message {
  Bytes Data;
  uint8_t ContextID = 0;
  uint8_t Header = 0;
};

// Reads until the next message is whole; false when the stream ends or a PDU is not a
// P-DATA-TF or cannot be read.
inline bool ReceiveMessage(PDataReceiver& receiver, Buffer& stream, Message& message) {
  for (;;) {
    if (receiver.Length == 0) {
      uint8_t type = 0;
      if (!stream.TryReadUInt8(type) || type != PDataTF::kPDUType) return false;
    }
    if (receiver.Read(stream) != kPDataRead) return false;
    if (!receiver.MsgStatus) continue;
    LinkedBuffer& gathered = receiver.MsgBuffer;
    gathered.Link = nullptr;
    message.Data.resize(static_cast<size_t>(gathered.InputCount()));
    if (!message.Data.empty() && !gathered.ReadBytes(message.Data.data(), static_cast<uint32_t>(message.Data.size())))
      Fail("a whole message could not be read from its buffer");
    message.ContextID = receiver.PDV.PresentationContextID;
    message.Header = receiver.PDV.MsgHeader;
    gathered.DiscardAll();
    receiver.MsgStatus = 0;
    return true;
  }
}

}  // namespace fuzz
