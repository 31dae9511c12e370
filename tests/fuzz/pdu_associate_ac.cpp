// The A-ASSOCIATE-AC reader, on a whole PDU (its type byte is read first, as the engine
// does before it picks a reader). A second read into the same answer starts afresh.
#include "FuzzSupport.h"
#include "ul/AAssociate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietReports();
  fuzz::MemoryStream stream(data, size, kBigEndian);
  AAssociateAC answer;
  for (int i = 0; i < 2 && stream.MoreInput(); ++i) {
    uint8_t type = 0;
    stream.ReadUInt8(type);
    if (!answer.Read(stream)) break;
    answer.Size();
  }
  return 0;
}
