// The association engine receiving messages from a peer: the input is what the peer
// sends after the association was accepted, with contexts 1, 3 and 5 accepted for
// implicit VR little endian, explicit VR little endian and explicit VR big endian, 7
// for a syntax the decoders do not know. The first input byte chooses, message by
// message, ReceiveMessage or the piece-by-piece pass-through (AwaitMessage and
// ReceiveMessagePiece); the rest is the PDU stream.
#include <sys/uio.h>

#include <vector>

#include "FuzzSupport.h"
#include "ul/PDU_Service.h"

namespace {

// The engine with its socket replaced by the input: reads come from it and the link
// closes when it is used up, as when a peer closes; sends are dropped.
class MemoryEngine : public PDU_Service {
 public:
  MemoryEngine(const uint8_t* data, size_t size) : In(data, data + size) {
    link.Connected = 1;
    SetDictionary(fuzz::ProjectDictionary(), 0);
    const char* syntaxes[] = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2",
                              "1.2.840.10008.1.2.4.50"};
    uint8_t id = 1;
    for (const char* syntax : syntaxes) {
      PresentationContextAccept accepted;
      accepted.PresentationContextID = id;
      accepted.Result = kContextAccepted;
      accepted.TrnSyntax.Set(syntax);
      AcceptedContexts.Add(accepted);
      id += 2;
    }
  }
  ~MemoryEngine() override { link.Connected = 0; }

  int ReadMedium(unsigned char* bytes, uint32_t count) override {
    if (!link.Connected) return -1;
    if (InPos == In.size()) {
      link.Connected = 0;
      return -1;
    }
    size_t n = std::min<size_t>(count, In.size() - InPos);
    std::memcpy(bytes, In.data() + InPos, n);
    InPos += n;
    return static_cast<int>(n);
  }
  int WriteMedium(const unsigned char*, uint32_t) override { return link.Connected ? 1 : 0; }
  int ReadMediumAhead(unsigned char* bytes, uint32_t count, unsigned char* ahead, uint32_t aheadCount) override {
    int got = ReadMedium(bytes, count);
    if (got != static_cast<int>(count) || aheadCount == 0 || InPos == In.size()) return got;
    int more = ReadMedium(ahead, aheadCount);
    return more > 0 ? got + more : got;
  }
  int WritePieces(iovec* pieces, int count) override {
    Flush();
    return link.Connected ? 1 : 0;
  }

  fuzz::Bytes In;
  size_t InPos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::QuietReports();
  const uint8_t modes = data[0];
  MemoryEngine engine(data + 1, size - 1);
  fuzz::Codec describer;
  for (int i = 0; i < 32 && engine.IsConnected(); ++i) {
    if (modes >> (i % 8) & 1) {
      if (!engine.AwaitMessage()) break;
      std::vector<unsigned char> message;
      uint8_t id = 0;
      bool last = false;
      while (!last)
        if (!engine.ReceiveMessagePiece(message, id, last)) break;
      if (!last) break;
    } else {
      DICOMCommandObject object;
      if (!engine.ReceiveMessage(&object)) break;
      fuzz::TakeApart(&object, describer);
    }
  }
  return 0;
}
