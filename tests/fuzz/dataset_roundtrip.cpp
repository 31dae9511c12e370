// Read, write, read again: the second read must give the elements of the first. The
// first input byte picks the transfer syntax (implicit VR little endian, explicit VR
// little endian, explicit VR big endian); the rest is the data set. Whatever the first
// read kept (also after it failed) is written, and the writer's output must read back
// completely into the same elements, with the VRs the writer chose.
#include "FuzzSupport.h"

namespace {

struct Syntax {
  int (DataSetCodec::*Parse)(Buffer&, DICOMObject*);
  int (DataSetCodec::*Encode)(DICOMObject*, Buffer&);
  int Order;
  bool Explicit;
};

const Syntax kSyntaxes[] = {
    {&DataSetCodec::ImplicitLittleEndian_Parse, &DataSetCodec::ImplicitLittleEndian_Encode, 1, false},
    {&DataSetCodec::ExplicitLittleEndian_Parse, &DataSetCodec::ExplicitLittleEndian_Encode, 1, true},
    {&DataSetCodec::ExplicitBigEndian_Parse, &DataSetCodec::ExplicitBigEndian_Encode, 2, true},
};

// The explicit VR reader reads command group elements (group 0000) in implicit VR, as a
// message carries them, while the explicit VR writer writes them in explicit VR like
// all others: in an explicit VR round trip they are left out, at every level.
void DropCommandGroup(fuzz::DataSet& set) {
  set.erase(std::remove_if(set.begin(), set.end(), [](const fuzz::Element& e) { return e.Group == 0x0000; }),
            set.end());
  for (fuzz::Element& e : set)
    for (fuzz::DataSet& item : e.Items) DropCommandGroup(item);
}

// A buffer whose output is only collected.
class Sink : public Buffer {
 public:
  int ReadMedium(unsigned char*, uint32_t) override { return -1; }
  int WriteMedium(const unsigned char*, uint32_t) override { return 1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::QuietReports();
  const Syntax& syntax = kSyntaxes[data[0] % 3];
  fuzz::Codec codec;

  fuzz::Bytes input(data + 1, data + size);
  MemoryBuffer source(input.empty() ? nullptr : input.data(), static_cast<uint32_t>(input.size()), 0, syntax.Order);
  DICOMDataObject first;
  (codec.*syntax.Parse)(source, &first);
  fuzz::DataSet firstSet = fuzz::TakeApart(&first, codec);
  if (syntax.Explicit) DropCommandGroup(firstSet);

  DICOMObject* copy = fuzz::Rebuild(firstSet);
  Sink written;
  if (!(codec.*syntax.Encode)(copy, written)) fuzz::Fail("the writer refused what the reader gave");
  delete copy;
  fuzz::Bytes bytes = fuzz::PendingOutput(written);

  MemoryBuffer again(bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()), 0, syntax.Order);
  DICOMDataObject second;
  if (!(codec.*syntax.Parse)(again, &second))
    fuzz::Fail("what the writer wrote does not read back:\n" + fuzz::Hex(bytes));
  fuzz::DataSet secondSet = fuzz::TakeApart(&second, codec);
  fuzz::ExpectEqual(firstSet, secondSet, syntax.Explicit);
  return 0;
}
