// The explicit VR little endian data-set reader.
#include "DataSetReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ReadBothWays(
      data, size,
      [](fuzz::Codec& codec, Buffer& source, DICOMObject* target) {
        return codec.ExplicitLittleEndian_Parse(source, target);
      },
      fuzz::EmptyTarget);
  return 0;
}
