// The A-ASSOCIATE-RQ reader, on a whole PDU (its type byte is read first, as the engine
// does before it picks a reader).
#include "FuzzSupport.h"
#include "ul/AAssociate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietReports();
  fuzz::MemoryStream stream(data, size, kBigEndian);
  uint8_t type = 0;
  stream.ReadUInt8(type);
  AAssociateRQ request;
  if (request.Read(stream)) request.Size();
  return 0;
}
