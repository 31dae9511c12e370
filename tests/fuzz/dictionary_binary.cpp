// The binary dictionary loader, from a file and from memory: both must accept or refuse
// the same bytes and then answer every lookup alike.
#include "DictionaryLookups.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietReports();
  static fuzz::MemoryFile file;
  const char* name = file.Hold(data, size);
  for (int keep = 0; keep < 2; ++keep) {
    RTC fromFile(keep), fromImage(keep);
    int a = fromFile.LoadBinaryDictionary(name);
    int b = fromImage.LoadBinaryDictionaryImage(data, size);
    if (a != b) fuzz::Fail("file and image loads disagree");
    fuzz::ExpectSameLookups(fromFile, fromImage, data, size, "file and image dictionary");
  }
  return 0;
}
