// Encode then decode, in every syntax, an object with nested sequences, several groups
// per item, empty values and pixel data.
#include <gtest/gtest.h>

#include <string>

#include "DataSetTestSupport.h"

namespace {

using namespace dstest;

// A sample object is encoded, the output is read back, and the Describe text of the result is
// compared with that of a freshly filled sample. FillSample builds the object from the bottom up
// with Item and PushSequence. The fresh sample is needed because encoding takes the elements out
// of the object it is given. One test calls the writer and reader of a fixed syntax; the other
// lets the transfer syntax UID in group 0002 choose.
constexpr uint16_t kUI = VRCodeOf('U', 'I');
constexpr uint16_t kCS = VRCodeOf('C', 'S');
constexpr uint16_t kPN = VRCodeOf('P', 'N');
constexpr uint16_t kUS = VRCodeOf('U', 'S');
constexpr uint16_t kDS = VRCodeOf('D', 'S');
constexpr uint16_t kOB = VRCodeOf('O', 'B');
constexpr uint16_t kOW = VRCodeOf('O', 'W');

// The item is allocated here and not deleted by the callers, which pass it on to PushSequence.
DICOMDataObject* Item(std::initializer_list<VR*> elements) {
  DICOMDataObject* item = new DICOMDataObject;
  for (VR* v : elements) item->Push(v);
  return item;
}

// The VRs are those of the dictionary, so that implicit VR reads them back the same.
void FillSample(DICOMObject& object, bool encapsulated) {
  // The explicit count of 26 keeps the null pad after the 25 characters; a plain literal would end
  // at the null and leave an odd length.
  object.Push(Text(0x0008, 0x0016, std::string("1.2.840.10008.5.1.4.1.1.7\0", 26), kUI));
  object.Push(Text(0x0008, 0x0060, "OT", kCS));
  object.Push(Text(0x0008, 0x0090, "", kPN));  // empty value
  DICOMDataObject* inner = Item({Text(0x0008, 0x1150, std::string("1.2\0", 4), kUI)});
  PushSequence(*inner, 0x0008, 0x1199, {Item({Text(0x0008, 0x1155, "1.22", kUI)}), Item({})});
  DICOMDataObject* first = Item({Text(0x0020, 0x000E, std::string("1.5\0", 4), kUI)});
  PushSequence(*first, 0x0008, 0x1140, {inner});
  PushSequence(object, 0x0008, 0x1115, {first, Item({Text(0x0010, 0x0010, "X^Y ", kPN)})});
  // Pushes need not follow tag order: 0008,1111 comes after 0008,1115 here, and the stream must
  // still be read without an order report.
  PushSequence(object, 0x0008, 0x1111, {});  // a sequence without items
  object.Push(Text(0x0010, 0x0010, "DOE^JOHN", kPN));
  object.Push(Element(0x0028, 0x0010, {0x00, 0x02}, kUS));
  object.Push(Text(0x0028, 0x0030, "0.5\\0.5 ", kDS));
  if (encapsulated) {
    // Encapsulated pixel data starts with an offset table item, empty here, and then the fragment,
    // each under the item tag.
    DICOMDataObject* table = Item({Element(0xFFFE, 0xE000, {})});
    DICOMDataObject* fragment = Item({Element(0xFFFE, 0xE000, {1, 2, 3, 4, 5, 6})});
    PushSequence(object, 0x7FE0, 0x0010, {table, fragment}, kOB);
  } else {
    object.Push(Element(0x7FE0, 0x0010, {1, 2, 3, 4, 5, 6, 7, 8}, kOW));
  }
}

std::string Sample(bool encapsulated) {
  DICOMDataObject object;
  FillSample(object, encapsulated);
  return Describe(&object);
}

enum class Syntax { ImplicitLE, ExplicitLE, ExplicitBE };

TEST(DataSetRoundTrip, StaticWritersAndReaders) {
  const struct {
    const char* Name;
    Syntax Kind;
    bool Encapsulated;
  } cases[] = {
      {"implicit little endian", Syntax::ImplicitLE, false},
      {"explicit little endian", Syntax::ExplicitLE, false},
      {"explicit little endian, fragments", Syntax::ExplicitLE, true},
      {"explicit big endian", Syntax::ExplicitBE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Codec codec;
    Sink out;
    DICOMDataObject object;
    FillSample(object, c.Encapsulated);
    int encoded = c.Kind == Syntax::ImplicitLE   ? codec.ImplicitLittleEndian_Encode(&object, out)
                  : c.Kind == Syntax::ExplicitLE ? codec.ExplicitLittleEndian_Encode(&object, out)
                                                 : codec.ExplicitBigEndian_Encode(&object, out);
    ASSERT_EQ(encoded, 1);
    // The writer has emptied the object, so it cannot serve for the comparison below.
    EXPECT_EQ(object.Pop(), nullptr);
    // Created after the encoding, so it watches the reader alone.
    Reports reports;  // a sound stream reports nothing
    Source in(OutputOf(out));
    DICOMDataObject back;
    int decoded = c.Kind == Syntax::ImplicitLE   ? codec.ImplicitLittleEndian_Parse(*in.Buffer, &back)
                  : c.Kind == Syntax::ExplicitLE ? codec.ExplicitLittleEndian_Parse(*in.Buffer, &back)
                                                 : codec.ExplicitBigEndian_Parse(*in.Buffer, &back);
    ASSERT_EQ(decoded, 1) << reports.Joined();
    EXPECT_EQ(reports.Joined(), "");
    EXPECT_EQ(Describe(&back), Sample(c.Encapsulated));
  }
}

TEST(DataSetRoundTrip, DynamicWriterAndReaderInEveryTransferSyntax) {
  const struct {
    const char* UID;
    bool Encapsulated;
  } cases[] = {
      {"1.2.840.10008.1.2", false},
      {"1.2.840.10008.1.2.1", false},
      {"1.2.840.10008.1.2.2", false},
      {"1.2.840.10008.1.2.4.50", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.UID);
    std::string uid(c.UID);
    // The 17 characters of the first UID become 18 with the null, as values have even length.
    if (uid.size() & 1) uid.push_back('\0');
    auto fill = [&](DICOMObject& object) {
      // The lambda is used twice, for the object to encode and for the expected one, so both hold
      // the same group 0002.
      object.Push(Element(0x0002, 0x0001, {0x00, 0x01}, kOB));
      object.Push(Text(0x0002, 0x0010, uid, kUI));
      FillSample(object, c.Encapsulated);
    };
    Codec codec;
    Sink out;
    DICOMDataObject object;
    fill(object);
    ASSERT_EQ(codec.Dynamic_Encode(&object, out, 101), 1);
    Reports reports;
    Source in(OutputOf(out));
    DICOMDataObject back;
    ASSERT_EQ(codec.Dynamic_Parse(*in.Buffer, &back, 101), 1) << reports.Joined();
    EXPECT_EQ(reports.Joined(), "");
    // Filled anew rather than compared with the object that was handed to the writer.
    DICOMDataObject expected;
    fill(expected);
    EXPECT_EQ(Describe(&back), Describe(&expected));
  }
}

}  // namespace
