// Loading a file: a Part-10 file (preamble, "DICM", meta information, data set in the
// transfer syntax it names) or a bare data set, as the tool loads what it is given.
#include "FuzzSupport.h"
#include "files/FileCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietReports();
  static fuzz::MemoryFile file;
  FileCodec codec;
  codec.SetDictionary(fuzz::ProjectDictionary(), 0);
  DICOMDataObject* object = codec.LoadFromFile(file.Hold(data, size));
  if (object) {
    fuzz::Codec describer;
    fuzz::TakeApart(object, describer);
    delete object;
  }
  return 0;
}
