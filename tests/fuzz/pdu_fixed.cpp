// The readers of the 10-byte PDUs (A-ASSOCIATE-RJ, A-RELEASE-RQ, A-RELEASE-RP,
// A-ABORT) on a stream of PDUs, each read by the reader its type byte names.
#include "FuzzSupport.h"
#include "ul/FixedPDUs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietReports();
  fuzz::MemoryStream stream(data, size, kBigEndian);
  AAssociateRJ reject;
  AReleaseRQ releaseRequest;
  AReleaseRP releaseAnswer;
  AAbortRQ abort;
  while (stream.MoreInput()) {
    uint8_t type = 0;
    stream.ReadUInt8(type);
    int read = 0;
    switch (type) {
      case AAssociateRJ::kPDUType:
        read = reject.Read(stream);
        break;
      case AReleaseRQ::kPDUType:
        read = releaseRequest.Read(stream);
        break;
      case AReleaseRP::kPDUType:
        read = releaseAnswer.Read(stream);
        break;
      default:
        read = abort.Read(stream);
        break;
    }
    if (!read) break;
  }
  return 0;
}
