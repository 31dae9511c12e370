// The text dictionary loader. What it loads must survive the conversion to the binary
// form: the binary file, loaded again, answers every lookup alike.
#include "DictionaryLookups.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietReports();
  static fuzz::MemoryFile text, binary;
  const char* textName = text.Hold(data, size);
  for (int keep = 0; keep < 2; ++keep) {
    RTC loaded(keep);
    if (!loaded.LoadDictionary(textName)) continue;
    // A file whose first line starts "#!BinRTC" was loaded as a binary dictionary.
    if (size >= 8 && std::memcmp(data, "#!BinRTC", 8) == 0) continue;
    const char* binaryName = binary.Hold(nullptr, 0);
    if (RTC::ConvertToBinaryDictionary(textName, binaryName, keep) != 0) fuzz::Fail("a loaded text did not convert");
    RTC converted(keep);
    if (!converted.LoadBinaryDictionary(binaryName)) fuzz::Fail("a converted dictionary did not load");
    fuzz::ExpectSameLookups(loaded, converted, data, size, "text and converted binary dictionary");
  }
  return 0;
}
