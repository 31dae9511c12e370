// The P-DATA-TF reader on a stream of PDUs: every message gathered from their fragments.
#include "PDataReceiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietReports();
  fuzz::MemoryStream stream(data, size, kBigEndian);
  fuzz::PDataReceiver receiver;
  fuzz::Message message;
  while (fuzz::ReceiveMessage(receiver, stream, message)) {
  }
  return 0;
}
