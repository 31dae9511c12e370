// The gateway's patient-identity repair: which Patient IDs lose their leading zeros, the
// values stored afterwards (byte for byte, with their pad), and the lines printed.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/DICOMObject.h"
#include "core/VR.h"
#include "tool/Gateway.h"

namespace {

const std::string kSeparator(64, '-');

// Three lines: separator, message, separator.
std::string Framed(const std::string& message) { return kSeparator + "\n" + message + "\n" + kSeparator + "\n"; }

// Pushes (0010,element) with exactly `value`'s bytes, odd lengths included (as a
// careless peer may send them).
void PushValue(DICOMObject& object, uint16_t element, const std::string& value) {
  char* bytes = value.empty() ? nullptr : new char[value.size()];
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a value has no terminator
  if (bytes) memcpy(bytes, value.data(), value.size());
  VR* v = new VR(0x0010, element, static_cast<uint32_t>(value.size()), bytes);
  v->VRCode = element == 0x0010 ? VRCodeOf('P', 'N') : VRCodeOf('L', 'O');
  ASSERT_TRUE(object.Push(v));
}

// The stored bytes of (0010,element), or "<absent>".
std::string Value(DICOMObject& object, uint16_t element) {
  VR* v = object.GetVR(0x0010, element);
  if (!v) return "<absent>";
  return std::string(static_cast<const char*>(v->Data), v->Length);
}

struct Case {
  const char* what;
  bool hasID;
  std::string id;
  std::string storedID;
  std::string printed;
};

// Each object has a Patient's Name, so only the ID changes.
const Case kCases[] = {
    {"three zeros and seven digits", true, "0001234567", std::string("1234567\0", 8),
     Framed("stripped leading zeros of patient ID: 0001234567 to 1234567")},
    {"two zeros and eight digits", true, "0012345678", "12345678",
     Framed("stripped leading zeros of patient ID: 0012345678 to 12345678")},
    {"four zeros, below one million", true, "0000123456", "0000123456", ""},
    {"ten characters, exactly one million", true, "0001000000", "0001000000", ""},
    {"ten characters without two zeros", true, "0123456789", "0123456789", ""},
    {"eight characters, one zero, above one million", true, "01234567", std::string("1234567\0", 8),
     Framed("stripped leading zeros of patient ID: 01234567 to 1234567")},
    {"eight characters below one million", true, "00123456", "00123456", ""},
    {"nine characters", true, "001234567", "001234567", ""},
    // Nine characters as they normally come: padded with a NUL to ten bytes.
    {"nine characters and a NUL", true, std::string("001234567\0", 10), std::string("1234567\0", 8),
     Framed("stripped leading zeros of patient ID: 001234567 to 1234567")},
    // The number is read from the value's own bytes: what follows them in memory (the
    // pad of a longer allocation) is not part of it.
    {"ten characters, padded with a space", true, "001234567 ", "1234567 ",
     Framed("stripped leading zeros of patient ID: 001234567  to 1234567 ")},
    {"missing", false, "", "00000000", Framed("Added missing patient ID: 00000000")},
    {"empty", true, "", "00000000", Framed("Added missing patient ID: 00000000")},
    {"one character", true, "7", "00000000", Framed("Added missing patient ID: 00000000")},
    {"two characters", true, "07", "07", ""},
};

TEST(FixPatientIdentity, PatientIDTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    DICOMDataObject data;
    PushValue(data, 0x0010, "DOE^JOHN");
    if (c.hasID) PushValue(data, 0x0020, c.id);
    testing::internal::CaptureStdout();
    EXPECT_EQ(FixPatientIdentity(&data), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(Value(data, 0x0020), c.storedID);
    EXPECT_EQ(Value(data, 0x0010), "DOE^JOHN");
  }
}

TEST(FixPatientIdentity, MissingNameAndIDAreAdded) {
  DICOMDataObject data;
  testing::internal::CaptureStdout();
  EXPECT_EQ(FixPatientIdentity(&data), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), Framed("Added missing patient ID: 00000000"));
  EXPECT_EQ(Value(data, 0x0010), std::string("NO NAME\0", 8));
  EXPECT_EQ(Value(data, 0x0020), "00000000");
  // Both are counted in the object: its read-out gives one group of two 8-byte values.
  VR* length = data.Pop();
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length->Group, 0x0010);
  EXPECT_EQ(length->Element, 0x0000);
  EXPECT_EQ(length->GetUInt32(), 2u * (8 + 8));
  delete length;
}

TEST(FixPatientIdentity, AValueWithoutTerminatorIsReadOnlyToItsLength) {
  // The ten bytes sit in a larger buffer followed by digits, as a value read in place
  // from a message would be: the number must not run on into them.
  DICOMDataObject data;
  PushValue(data, 0x0010, "DOE^JOHN");
  char* bytes = new char[16];
  memcpy(bytes, "0000999999999999", 16);  // NOLINT(bugprone-not-null-terminated-result): the point
  VR* id = new VR(0x0010, 0x0020, 10, bytes);
  ASSERT_TRUE(data.Push(id));
  testing::internal::CaptureStdout();
  FixPatientIdentity(&data);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Value(data, 0x0020), "0000999999");
}

TEST(FixPatientIdentity, NoObject) { EXPECT_EQ(FixPatientIdentity(nullptr), 0); }

}  // namespace
