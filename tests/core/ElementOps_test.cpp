/*
 * Checks the free functions that build, copy and convert single elements: UIDs to elements and
 * back, clones, lists of tags, and byte swapping by VR. Most tests run a table of inputs through
 * one function and compare the exact value bytes, since padding is where these functions differ.
 * The elements returned belong to the caller, so each test deletes them.
 */
#include "core/ElementOps.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/core/CoreTestSupport.h"

namespace {

// Trailing spaces go first, then one zero byte is added if the length is odd: "1.2" followed by
// two spaces becomes 3 characters and is stored as 4 bytes, while "1.2.34" is even and gets no
// pad.
TEST(ElementOpsTest, MakeUIDElementStripsSpacesAndPadsWithZero) {
  const std::pair<const char*, std::string> cases[] = {
      {"1.2.3", std::string("1.2.3\0", 6)},
      {"1.2.3 ", std::string("1.2.3\0", 6)},  // the space becomes the pad
      {"1.2.34", "1.2.34"},
      {"1.2  ", std::string("1.2\0", 4)},
      {"", ""},
  };
  for (const auto& c : cases) {
    UID uid(c.first);
    VR* v = MakeUIDElement(&uid, 0x0008, 0x0016);
    EXPECT_EQ(v->Group, 0x0008);
    EXPECT_EQ(v->Element, 0x0016);
    EXPECT_EQ(TextOf(v), c.second) << c.first;
    EXPECT_EQ(v->VRCode, 0);
    delete v;
  }
  // A null UID still gives an element, one without a value, so the caller need not check the
  // result for null.
  VR* none = MakeUIDElement(nullptr, 0x0000, 0x0002);
  EXPECT_EQ(none->Length, 0u);
  EXPECT_EQ(none->Data, nullptr);
  EXPECT_EQ(none->OwnsData, 1);
  delete none;
}

// One trailing zero or space is taken as padding and dropped. A trailing dot is text and stays,
// and 64 characters are the most that fit.
TEST(ElementOpsTest, ElementToUIDDropsOnePad) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.2.34", "1.2.34"}, {std::string("1.2.3\0", 6), "1.2.3"},         {"1.2.3 ", "1.2.3"},
      {"1.2.", "1.2."},     {std::string(64, '7'), std::string(64, '7')},
  };
  for (const auto& c : cases) {
    // Starts from another text so that leftovers of it, or a UID left untouched, would be noticed.
    UID uid("9.9");
    VR* v = ElementOf(0x0000, 0x0002, c.first);
    EXPECT_EQ(ElementToUID(uid, v), 1);
    EXPECT_EQ(uid, c.second.c_str());
    EXPECT_EQ(uid.CharCount(), c.second.size());
    delete v;
  }
  UID uid("9.9");
  VR* tooLong = ElementOf(0x0000, 0x0002, std::string(65, '7'));
  EXPECT_EQ(ElementToUID(uid, tooLong), 0);
  // A refused value leaves the UID as it was; it is neither cut nor cleared.
  EXPECT_EQ(uid, "9.9");
  VR noValue(0x0000, 0x0002, 0, false);
  EXPECT_EQ(ElementToUID(uid, &noValue), 0);
  EXPECT_EQ(ElementToUID(uid, nullptr), 0);
  char byte = 'X';
  // Length 0 with a data pointer counts as an empty value: the call succeeds and clears the UID.
  // With no data at all, as just above, it returns 0.
  VR emptyValue(0x0000, 0x0002, 0, &byte, false);
  EXPECT_EQ(ElementToUID(uid, &emptyValue), 1);
  EXPECT_EQ(uid.CharCount(), 0u);
  delete tooLong;
}

// The clone gets its own buffer. The VR code and any sequence items are left behind, so a cloned
// sequence element comes out empty.
TEST(ElementOpsTest, CloneCopiesTagAndValueOnly) {
  VR* v = ElementOf(0x0010, 0x0010, "DOE^J");
  v->VRCode = VRCodeOf('P', 'N');
  VR* copy = CloneElement(v);
  EXPECT_EQ(copy->Group, 0x0010);
  EXPECT_EQ(copy->Element, 0x0010);
  EXPECT_NE(copy->Data, v->Data);
  EXPECT_EQ(TextOf(copy), std::string("DOE^J\0", 6));  // rounded up, with a zero pad
  EXPECT_EQ(copy->VRCode, 0);
  EXPECT_EQ(copy->OwnsData, 1);
  delete copy;
  delete v;
  VR empty(0x0008, 0x1115, 0, false);
  empty.SequenceItems = new Array<DICOMObject*>;
  empty.SequenceItems->Add(new DICOMDataObject);
  copy = CloneElement(&empty);
  EXPECT_EQ(copy->Length, 0u);
  EXPECT_EQ(copy->Data, nullptr);
  EXPECT_EQ(copy->SequenceItems, nullptr);
  delete copy;
  EXPECT_EQ(CloneElement(nullptr), nullptr);
}

TEST(ElementOpsTest, TagListsInBothDirections) {
  // clang-format off
  const Bytes kList = {
    0x08, 0x00, 0x16, 0x00,  // (0008,0016)
    0x10, 0x00, 0x10, 0x00,  // (0010,0010)
  };
  // clang-format on
  DICOMDataObject wanted;
  // Pushed in descending order to show that the list comes out in tag order. Each tag takes 4
  // bytes, group then element, low byte first.
  wanted.Push(ElementOf(0x0010, 0x0010, "DOE "));
  wanted.Push(new VR(0x0008, 0x0016, 0, false));
  VR* list = MakeTagListElement(0x1005, &wanted, 0x0000);
  EXPECT_EQ(list->Group, 0x0000);
  EXPECT_EQ(list->Element, 0x1005);
  EXPECT_EQ(ValueOf(list), kList);
  EXPECT_NE(wanted.GetVR(0x0010, 0x0010), nullptr) << "the object keeps its elements";
  EXPECT_NE(wanted.GetVR(0x0008, 0x0016), nullptr);
  // The listing must leave the counts alone too: 12 + 8 for group 0008 and 12 + 12 for group 0010,
  // 44 in all.
  EXPECT_EQ(wanted.Length, 2 * 12u + 8 + 12);

  DICOMDataObject target;
  EXPECT_EQ(TagListToElements(list, &target), 1);
  VR* first = target.GetVR(0x0008, 0x0016);
  ASSERT_NE(first, nullptr);
  // A list names tags only, so the elements made from it have no value.
  EXPECT_EQ(first->Length, 0u);
  EXPECT_NE(target.GetVR(0x0010, 0x0010), nullptr);
  delete list;

  VR* none = MakeTagListElement(0x1005, nullptr, 0x0000);
  EXPECT_EQ(none->Length, 0u);
  EXPECT_EQ(TagListToElements(none, &target), 0);
  delete none;
  // Six bytes hold one whole tag and the group of a second one.
  VR* partial = ElementOf(0x0000, 0x1005, std::string("\x28\x00\x10\x00\x28\x00", 6));
  DICOMDataObject one;
  EXPECT_EQ(TagListToElements(partial, &one), 1);
  EXPECT_NE(one.GetVR(0x0028, 0x0010), nullptr);
  EXPECT_EQ(one.Length, 12u + 8) << "a trailing half pair is ignored";
  delete partial;
}

// Swaps in units of 2, 4 or 8 bytes depending on the VR and leaves a trailing part unit as it is:
// the 5 bytes of US swap as two pairs and keep the last byte. AT swaps in twos, because a tag is
// two 16-bit numbers. Byte strings, text and unknown VRs do not change.
TEST(ElementOpsTest, SwapValueByVRReversesWholeUnits) {
  struct Case {
    const char* VRName;
    Bytes In;
    Bytes Out;
  };
  // clang-format off
  const Case cases[] = {
    {"US", {0x01, 0x02, 0x03, 0x04, 0x05}, {0x02, 0x01, 0x04, 0x03, 0x05}},
    {"SS", {0x01, 0x02}, {0x02, 0x01}},
    {"OW", {0x01, 0x02, 0x03, 0x04}, {0x02, 0x01, 0x04, 0x03}},
    {"AT", {0x00, 0x08, 0x00, 0x16}, {0x08, 0x00, 0x16, 0x00}},
    {"UL", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {0x04, 0x03, 0x02, 0x01, 0x05, 0x06}},
    {"SL", {0x01, 0x02, 0x03, 0x04}, {0x04, 0x03, 0x02, 0x01}},
    {"FL", {0x3F, 0x80, 0x00, 0x00}, {0x00, 0x00, 0x80, 0x3F}},
    {"OF", {0x01, 0x02, 0x03, 0x04}, {0x04, 0x03, 0x02, 0x01}},
    {"OL", {0x01, 0x02, 0x03, 0x04}, {0x04, 0x03, 0x02, 0x01}},
    {"FD", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {8, 7, 6, 5, 4, 3, 2, 1, 9, 10, 11, 12}},
    {"OD", {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
    {"SV", {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
    {"UV", {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
    {"OV", {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
    {"OB", {0x01, 0x02}, {0x01, 0x02}},
    {"UN", {0x01, 0x02}, {0x01, 0x02}},
    {"UI", {'1', '.', '2', 0}, {'1', '.', '2', 0}},
    {"\0\0", {0x01, 0x02}, {0x01, 0x02}},  // VR not known
  };
  // clang-format on
  for (const Case& c : cases) {
    VR* v = ElementOf(0x0028, 0x0010, std::string(c.In.begin(), c.In.end()));
    v->VRCode = VRCodeOf(c.VRName[0], c.VRName[1]);
    SwapValueByVR(v);
    EXPECT_EQ(ValueOf(v), c.Out) << c.VRName;
    // Swapping twice must restore the input, including the bytes left over at the end.
    SwapValueByVR(v);
    EXPECT_EQ(ValueOf(v), c.In) << c.VRName << " back";
    delete v;
  }
  SwapValueByVR(nullptr);
}

}  // namespace
