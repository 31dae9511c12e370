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
  ByteOrder Order;
  bool Explicit;
};

const Syntax kSyntaxes[] = {
    {&DataSetCodec::ImplicitLittleEndian_Parse, &DataSetCodec::ImplicitLittleEndian_Encode, kLittleEndian, false},
    {&DataSetCodec::ExplicitLittleEndian_Parse, &DataSetCodec::ExplicitLittleEndian_Encode, kLittleEndian, true},
    {&DataSetCodec::ExplicitBigEndian_Parse, &DataSetCodec::ExplicitBigEndian_Encode, kBigEndian, true},
};

// What a stream cannot carry is left out of the round trip, at every level:
// - command group elements (group 0000) in explicit VR: the explicit VR reader reads
//   them in implicit VR, as a message carries them, while the explicit VR writer writes
//   them in explicit VR like all others;
// - groups 0100 and 0200 in big endian: a big-endian reader takes group numbers up to
//   0002 read little endian as the little-endian meta groups some streams begin with.
bool Unrepresentable(const fuzz::HeldElement& e, bool bigEndian) {
  return e.Group == 0x0000 || (bigEndian && (e.Group == 0x0100 || e.Group == 0x0200));
}

void DropUnrepresentable(fuzz::DataSet& set, bool bigEndian) {
  set.erase(std::remove_if(set.begin(), set.end(),
                           [bigEndian](const fuzz::HeldElement& e) { return Unrepresentable(e, bigEndian); }),
            set.end());
  for (fuzz::HeldElement& e : set)
    for (fuzz::DataSet& item : e.Items) DropUnrepresentable(item, bigEndian);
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
  if (syntax.Explicit) {
    // Taken apart again, so that the group lengths made up count what is left.
    DropUnrepresentable(firstSet, syntax.Order == kBigEndian);
    DICOMObject* kept = fuzz::Rebuild(firstSet);
    firstSet = fuzz::TakeApart(kept, codec);
    delete kept;
  }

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
