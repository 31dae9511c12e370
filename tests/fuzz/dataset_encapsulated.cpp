// The reader of encapsulated pixel data: the fragments after a pixel data element of
// undefined length, appended to it as items.
#include "DataSetReader.h"

namespace {

DICOMObject* PixelDataTarget() {
  DICOMObject* target = new DICOMDataObject;
  VR* pixelData = new VR(0x7FE0, 0x0010, 0, false);
  pixelData->VRCode = VRCodeOf('O', 'B');
  if (!target->Push(pixelData)) fuzz::Fail("pixel data element refused");
  return target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ReadBothWays(
      data, size,
      [](fuzz::Codec& codec, Buffer& source, DICOMObject* target) { return codec.Encapsulated_Parse(source, target); },
      PixelDataTarget);
  return 0;
}
