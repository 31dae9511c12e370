/*
 * Exercises the DICOM object as a container that is first filled and then read out by popping.
 * Most tests push elements, change or delete some, and then pop everything through ExpectReadOut,
 * which compares tags, lengths, values and the group lengths that Pop makes up. Because those
 * group lengths and the object's Length are running sums, each way of changing an element is
 * checked for keeping them in step. Other tests cover ownership: what the object takes over, what
 * it refuses and leaves to the caller, and what it destroys.
 */
#include "core/DICOMObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/core/CoreTestSupport.h"

namespace {

// A copy of what a popped element held, so the element can be destroyed before anything is
// compared.
struct Out {
  uint16_t Group;
  uint16_t Element;
  uint32_t Length;
  uint32_t GroupLength;  // the value, for (gggg,0000)
  std::string Value;     // the value of every other element
};

// Pops the whole object, destroying what comes out.
std::vector<Out> ReadOut(DICOMObject& o) {
  std::vector<Out> out;
  // Pop hands the element over to the caller, and null ends the read-out. The null also switches
  // the object back to filling, which later pushes in these tests depend on.
  while (VR* v = o.Pop()) {
    // A group length is kept as a number and its text left empty. The other elements get 0 as
    // GroupLength, so a row with a nonzero one must be a group length.
    out.push_back(
        {v->Group, v->Element, v->Length, v->Element == 0 ? v->GetUInt32() : 0, v->Element == 0 ? "" : TextOf(v)});
    if (v->Element == 0) {
      EXPECT_EQ(v->VRCode, VRCodeOf('U', 'L'));
    }
    delete v;
  }
  return out;
}

// Empties the object as a side effect, so pointers into it are dead afterwards.
void ExpectReadOut(DICOMObject& o, const std::vector<Out>& expected) {
  std::vector<Out> got = ReadOut(o);
  // Has to be an ASSERT: the loop runs over got and indexes expected, and would read past its end
  // if more elements came out than were listed.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Group, expected[i].Group);
    EXPECT_EQ(got[i].Element, expected[i].Element);
    EXPECT_EQ(got[i].Length, expected[i].Length);
    EXPECT_EQ(got[i].GroupLength, expected[i].GroupLength);
    if (expected[i].Element != 0) {
      EXPECT_EQ(got[i].Value, expected[i].Value);
    }
  }
}

// An item holding one 4-byte element: its Length is 12 + 12 = 24.
DICOMDataObject* SmallItem(const char* code = "CODE") {
  // The caller owns the item until a PushSequenceItem returns 1. Tests that expect 0 delete it
  // themselves.
  auto* item = new DICOMDataObject;
  item->Push(ElementOf(0x0008, 0x0100, code));
  return item;
}

// Pushes two groups interleaved and out of order. Group 0008 counts 12 + 16 = 28 and group 0010
// counts 14 + 12 = 26, so with 12 for each group the object's Length is 78. The Length of an
// element stays odd in memory; only the counts include the pad byte.
TEST(DICOMObjectTest, ReadOutIsInTagOrderWithMadeUpGroupLengths) {
  DICOMDataObject o;
  EXPECT_EQ(o.Push(ElementOf(0x0010, 0x0010, "DOE^J")), 1);
  EXPECT_EQ(o.Push(ElementOf(0x0008, 0x0018, "1.2")), 1);
  EXPECT_EQ(o.Push(ElementOf(0x0010, 0x0020, "1234")), 1);
  EXPECT_EQ(o.Push(ElementOf(0x0008, 0x0016, "1.2.840")), 1);
  // Each element counts Length + 8, + 1 when odd; each group 12 more for the object.
  EXPECT_EQ(o.Length, 12u + (8 + 3 + 1) + (8 + 7 + 1) + 12u + (8 + 5 + 1) + (8 + 4));
  // clang-format off
  ExpectReadOut(o, {
    {0x0008, 0x0000, 4, (8 + 3 + 1) + (8 + 7 + 1), ""},
    {0x0008, 0x0016, 7, 0, "1.2.840"},
    {0x0008, 0x0018, 3, 0, "1.2"},
    {0x0010, 0x0000, 4, (8 + 5 + 1) + (8 + 4), ""},
    {0x0010, 0x0010, 5, 0, "DOE^J"},
    {0x0010, 0x0020, 4, 0, "1234"},
  });
  // clang-format on
  EXPECT_EQ(o.Pop(), nullptr);  // still empty, filling again
  // Each Pop must also take its share off Length, or an object filled a second time would start
  // with a wrong count.
  EXPECT_EQ(o.Length, 0u);
  EXPECT_EQ(o.Packaged, 0);
}

// Group lengths are made at read-out from the running counts, so one that is pushed would be
// stale: Push reports success but destroys it. An undefined length becomes 0, which makes the
// element count 8, and the group length is 8 + 10 = 18 rather than the 999 put in.
TEST(DICOMObjectTest, PushDropsGroupLengthsAndUndefinedLengths) {
  DICOMCommandObject o;
  VR* stale = new VR(0x0000, 0x0000, 4, true);
  *static_cast<uint32_t*>(stale->Data) = 999;
  EXPECT_EQ(o.Push(stale), 1);  // destroyed by the push
  VR* undefined = new VR(0x0000, 0x0800, 0xFFFFFFFFu, false);
  EXPECT_EQ(o.Push(undefined), 1);
  // Reading this pointer is allowed because the object kept the element; stale, by contrast, is
  // gone after its push.
  EXPECT_EQ(undefined->Length, 0u);
  EXPECT_EQ(o.Push(ElementOf(0x0000, 0x0100, std::string("\x30\x00", 2))), 1);
  EXPECT_EQ(o.GetVR(0x0000, 0x0000), nullptr);
  // clang-format off
  ExpectReadOut(o, {
    {0x0000, 0x0000, 4, 8 + (8 + 2), ""},
    {0x0000, 0x0100, 2, 0, std::string("\x30\x00", 2)},
    {0x0000, 0x0800, 0, 0, ""},
  });
  // clang-format on
}

// The order among equal tags is fixed but is not the push order. Pushing x lifts it past b and
// then a, leaving x, a, c, b. Popping x moves the last element, b, to the top, where the equal a
// and c do not displace it; then c takes the top in the same way, and a comes last.
TEST(DICOMObjectTest, EqualTagsComeOutAdjacentInHeapOrder) {
  DICOMDataObject o;
  o.Push(ElementOf(0x0010, 0x0010, "a"));
  o.Push(ElementOf(0x0010, 0x0010, "b"));
  o.Push(ElementOf(0x0010, 0x0010, "c"));
  o.Push(ElementOf(0x0010, 0x0001, "x"));
  std::string order;
  for (const Out& e : ReadOut(o)) order += e.Value;
  EXPECT_EQ(order, "xbca");  // the order the sift rules give, worked out by hand
}

// The first Pop starts a phase that lasts until Pop returns null. In between, lookups find nothing
// and pushes return 0, even though elements are still inside.
TEST(DICOMObjectTest, TheReadOutPhaseRefusesPushesAndLookups) {
  DICOMDataObject o;
  o.Push(ElementOf(0x0008, 0x0016, "1.2 "));
  o.Push(ElementOf(0x0010, 0x0010, "DOE "));
  EXPECT_NE(o.GetVR(0x0010, 0x0010), nullptr);
  VR* first = o.Pop();  // (0008,0000)
  ASSERT_NE(first, nullptr);
  delete first;
  EXPECT_EQ(o.Packaged, 1);
  EXPECT_EQ(o.GetVR(0x0010, 0x0010), nullptr);
  EXPECT_EQ(o.SetUInt16(0x0028, 0x0010, 1, VRCodeOf('U', 'S')), 0);
  VR* late = ElementOf(0x0020, 0x0013, "1 ");
  // A refused push leaves the element with the caller, which is why the same pointer can be pushed
  // again further down.
  EXPECT_EQ(o.Push(late), 0);
  DICOMDataObject* item = SmallItem();
  EXPECT_EQ(o.PushSequenceItem(item), 0);  // the item stays ours
  delete item;
  EXPECT_EQ(o.DeleteVR(late), 0);
  ReadOut(o);
  EXPECT_EQ(o.Push(late), 1);  // popped empty: filling again
  EXPECT_EQ(o.GetVR(0x0020, 0x0013), late);
}

// An item goes to the element pushed last, so the order of pushes decides where it lands. It is
// refused when there is no such element or when that element has a value.
TEST(DICOMObjectTest, SequenceItemsCountInTheGroupLength) {
  DICOMDataObject o;
  DICOMDataObject* refused = SmallItem();
  EXPECT_EQ(o.PushSequenceItem(refused), 0);  // nothing pushed yet
  // An element with a value takes no items: a writer would keep only one of the two.
  DICOMDataObject valued;
  valued.Push(ElementOf(0x0008, 0x0016, "1.2 "));
  EXPECT_EQ(valued.PushSequenceItem(refused), 0);
  delete refused;
  // The undefined length is turned into 0 by the push, so this element has no value and can take
  // items.
  o.Push(new VR(0x0008, 0x1115, 0xFFFFFFFFu, false));
  DICOMDataObject* item = SmallItem();
  ASSERT_EQ(item->Length, 24u);
  uint32_t before = o.Length;
  EXPECT_EQ(o.PushSequenceItem(item), 1);
  // The first item brings 16 once for the sequence, then its own 24 and 16 around it: 56 in all.
  // The second adds only 24 + 16 = 40, so the group length comes to 8 + 56 + 40 = 104.
  EXPECT_EQ(o.Length - before, 16u + 24 + 16);
  o.Push(new VR(0x0008, 0x0000, 0, false));  // a dropped group length does not count
  // This item must still reach (0008,1115): the group length pushed just before was destroyed and
  // must not have become the element that takes items.
  EXPECT_EQ(o.PushSequenceItem(SmallItem("ABCD")), 1);
  VR* sequence = o.GetVR(0x0008, 0x1115);
  ASSERT_NE(sequence->SequenceItems, nullptr);
  EXPECT_EQ(sequence->SequenceItems->Count(), 2u);
  // clang-format off
  ExpectReadOut(o, {
    {0x0008, 0x0000, 4, 8 + 16 + (24 + 16) + (24 + 16), ""},
    {0x0008, 0x1115, 0, 0, ""},
  });
  // clang-format on
}

// The counter goes up once per destructor, so both a leaked item and one destroyed twice would
// give a wrong number.
TEST(DICOMObjectTest, DestroyingDestroysEveryElementAndItemOnce) {
  int destroyed = 0;
  {
    DICOMDataObject o;
    o.Push(new VR(0x0040, 0x0275, 0, false));
    auto* item = new CountedItem(&destroyed);
    item->Push(new VR(0x0040, 0x0008, 0, false));
    item->PushSequenceItem(new CountedItem(&destroyed));
    o.PushSequenceItem(item);
    o.PushSequenceItem(new CountedItem(&destroyed));
    o.Push(ElementOf(0x0010, 0x0010, "DOE "));
  }  // never popped
  // The outer item, the one nested in it and the second item make 3.
  EXPECT_EQ(destroyed, 3);
  destroyed = 0;
  {
    DICOMDataObject o;
    o.Push(ElementOf(0x0008, 0x0016, "1.2 "));
    o.Push(new VR(0x0040, 0x0275, 0, false));
    o.PushSequenceItem(new CountedItem(&destroyed));
    delete o.Pop();
    // The two pops give (0008,0000) and (0008,0016). The sequence element is still inside, and the
    // destructor has to release it and its item although the read-out has begun.
    delete o.Pop();  // in the middle of the read-out
  }
  EXPECT_EQ(destroyed, 1);
  DICOMDataObject o;
  o.Push(new VR(0x0040, 0x0275, 0, false));
  o.PushSequenceItem(new CountedItem(&destroyed));
  EXPECT_EQ(o.Reset(), 1);
  // The counter still holds the 1 from the block above, so 2 means that Reset destroyed one item.
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(o.Length, 0u);
  EXPECT_EQ(o.LastVR, nullptr);
  DICOMDataObject* item = SmallItem();
  EXPECT_EQ(o.PushSequenceItem(item), 0) << "no sequence element left";
  delete item;
}

TEST(DICOMObjectTest, GettersAndGetText) {
  DICOMDataObject o;
  // The zero byte inside the value ends the text for GetText, although the element is 10 bytes
  // long.
  o.Push(ElementOf(0x0010, 0x0010, std::string("DOE^JOHN\0X", 10)));
  o.Push(ElementOf(0x0028, 0x0010, "\xFF\x01"));
  // The byte FF is read as signed, giving -1. The 16-bit read takes the first byte as the low one:
  // FF 01 is 0x01FF.
  EXPECT_EQ(o.GetByte(0x0028, 0x0010), -1);
  EXPECT_EQ(o.GetUInt16(0x0028, 0x0010), 0x01FF);
  // A missing tag reads as 0, just like a stored 0. GetText does tell them apart: null for a
  // missing element, an empty text for a limit of 0.
  EXPECT_EQ(o.GetUInt32(0x0028, 0x0011), 0u);
  const std::pair<uint32_t, const char*> cases[] = {{100, "DOE^JOHN"}, {3, "DOE"}, {0, ""}};
  for (const auto& c : cases) {
    // The limit counts characters without the terminator, and the caller frees the text with
    // delete[].
    char* text = o.GetText(0x0010, 0x0010, c.first);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.second);
    delete[] text;
  }
  EXPECT_EQ(o.GetText(0x0010, 0x0020, 64), nullptr);
}

// The setters return 0 when refused, 1 when an existing element was changed and 2 when a new one
// was added.
TEST(DICOMObjectTest, SettersChangeOrAddAndKeepTheCounts) {
  DICOMCommandObject o;
  o.Push(ElementOf(0x0000, 0x0900, std::string("\x01\x00\x00\x00", 4)));  // 4 bytes where 2 are wanted
  o.Push(ElementOf(0x0000, 0x0002, "1.2.840 "));
  VR* status = o.GetVR(0x0000, 0x0900);
  struct Case {
    int Result;
    int Expected;
  };
  // The calls run while the array is being filled, top to bottom, so the rows depend on each
  // other: (0000,0100) is added by the second and changed by the third. The last argument of
  // SetText picks the pad for odd text, 0 for a zero byte and 1 for a space.
  const Case cases[] = {
      {o.SetUInt16(0x0000, 0x0900, 0xA700, VRCodeOf('U', 'S')), 0},  // wrong size: unchanged
      {o.SetUInt16(0x0000, 0x0100, 0x8030, VRCodeOf('U', 'S')), 2},
      {o.SetUInt16(0x0000, 0x0100, 0x0030, VRCodeOf('U', 'S')), 1},
      {o.SetUInt32(0x0000, 0x0900, 0x0000C000, VRCodeOf('U', 'L')), 1},
      {o.SetByte(0x0000, 0x0800, 0x01, VRCodeOf('U', 'S')), 2},
      {o.SetText(0x0000, 0x0002, "1.2.3", VRCodeOf('U', 'I'), 0), 1},
      {o.SetText(0x0000, 0x0600, "MOVEAE", VRCodeOf('A', 'E'), 1), 2},
      {o.SetText(0x0000, 0x1030, "ABC", VRCodeOf('A', 'E'), 1), 2},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) EXPECT_EQ(cases[i].Result, cases[i].Expected) << i;
  // The value was changed in place, so pointers a caller got earlier still lead to the element.
  EXPECT_EQ(o.GetVR(0x0000, 0x0900), status);
  EXPECT_EQ(o.GetVR(0x0000, 0x0100)->VRCode, VRCodeOf('U', 'S'));
  EXPECT_EQ(o.GetVR(0x0000, 0x0002)->VRCode, 0) << "an existing element keeps its VR";
  // clang-format off
  ExpectReadOut(o, {
    {0x0000, 0x0000, 4, (8 + 6) + (8 + 2) + (8 + 6) + (8 + 2) + (8 + 4) + (8 + 4), ""},
    {0x0000, 0x0002, 6, 0, std::string("1.2.3\0", 6)},
    {0x0000, 0x0100, 2, 0, std::string("\x30\x00", 2)},
    {0x0000, 0x0600, 6, 0, "MOVEAE"},
    {0x0000, 0x0800, 2, 0, std::string("\x01\x00", 2)},
    {0x0000, 0x0900, 4, 0, std::string("\x00\xC0\x00\x00", 4)},
    {0x0000, 0x1030, 4, 0, "ABC "},
  });
  // clang-format on
}

// Deletes from the middle of a shuffled heap, where a wrong repair would show up as elements out
// of order.
TEST(DICOMObjectTest, DeleteVRKeepsTheOrderAndTheCounts) {
  DICOMDataObject o;
  std::vector<uint16_t> elements;
  for (uint16_t e = 1; e <= 40; ++e) elements.push_back(e);
  std::shuffle(elements.begin(), elements.end(), std::mt19937(7));
  // The value lengths cycle through 0, 1 and 2, so some need a pad byte in the counts.
  for (uint16_t e : elements) o.Push(ElementOf(0x0009, e, std::string(e % 3, 'x')));
  o.Push(ElementOf(0x0010, 0x0010, "DOE "));
  o.Push(new VR(0x0040, 0x0275, 0, false));
  o.PushSequenceItem(SmallItem());

  // The whole share of group 0040: 12 for the group, 8 for the element, 16 for the sequence, and
  // 24 + 16 for its item, 76 together.
  uint32_t withoutGroup40 = o.Length - (12 + 8 + 16 + 24 + 16);
  VR probe(0x0040, 0x0275, 0, false);
  EXPECT_EQ(o.DeleteVR(&probe), 1);  // the object's element with that tag, not the probe
  EXPECT_EQ(o.Length, withoutGroup40) << "a group with no elements is gone with its share";
  EXPECT_EQ(o.DeleteVR(&probe), 0);
  EXPECT_EQ(o.GetVR(0x0040, 0x0275), nullptr);

  std::vector<Out> expected;
  uint32_t group9 = 0;
  for (uint16_t e = 1; e <= 40; ++e) {
    if (e % 4 == 0) {
      VR* v = o.GetVR(0x0009, e);
      ASSERT_EQ(o.DeleteVR(v), 1);
      continue;
    }
    std::string value(e % 3, 'x');
    expected.push_back({0x0009, e, static_cast<uint32_t>(value.size()), 0, value});
    // Only survivors are summed: 10 empty values at 8 and 20 others at 10 give 280, and the
    // object's Length is then 12 + 280 + 24 = 316.
    group9 += ElementShare(static_cast<uint32_t>(value.size()));
  }
  expected.insert(expected.begin(), {0x0009, 0x0000, 4, group9, ""});
  expected.push_back({0x0010, 0x0000, 4, 12, ""});
  expected.push_back({0x0010, 0x0010, 4, 0, "DOE "});
  EXPECT_EQ(o.Length, 12 + group9 + 12 + 12);
  ExpectReadOut(o, expected);
}

// Both names shrink from 10 bytes to 8. The change inside the item must also lower the count of
// the outer group 0040, which ends at 8 + 16 + 28 + 16 = 68.
TEST(DICOMObjectTest, SetIfInAllReachesItemsAndKeepsTheCounts) {
  DICOMDataObject o;
  o.Push(ElementOf(0x0010, 0x0010, "DOE^JOHN^ "));
  o.Push(new VR(0x0040, 0x0275, 0, false));
  auto* item = new DICOMDataObject;
  item->Push(ElementOf(0x0010, 0x0010, "ROE^JANE^ "));
  o.PushSequenceItem(item);
  VR* directive = ElementOf(0x0010, 0x0010, "[[FIX_TMS]] ");
  EXPECT_EQ(o.SetIfInAll(directive), 0);
  EXPECT_EQ(TextOf(o.GetVR(0x0010, 0x0010)), "DOE,JOHN");
  EXPECT_EQ(TextOf(item->GetVR(0x0010, 0x0010)), "ROE,JANE");
  EXPECT_EQ(item->Length, 12u + 8 + 8);
  // SetIfInAll does not take the directive over.
  delete directive;
  // clang-format off
  ExpectReadOut(o, {
    {0x0010, 0x0000, 4, 8 + 8, ""},
    {0x0010, 0x0010, 8, 0, "DOE,JOHN"},
    {0x0040, 0x0000, 4, 8 + 16 + (12 + 8 + 8) + 16, ""},
    {0x0040, 0x0275, 0, 0, ""},
  });
  // clang-format on
}

TEST(DICOMObjectTest, AdjustLengthFollowsAnInPlaceChange) {
  DICOMDataObject o;
  o.Push(ElementOf(0x0008, 0x0016, "1.2 "));
  VR* v = o.GetVR(0x0008, 0x0016);
  // The old length must be saved before ReAlloc, since AdjustLength works from the difference.
  // ReAlloc rounds 9 up to 10, so the share goes from 12 to 18.
  uint32_t old = v->Length;
  v->ReAlloc(9);
  o.AdjustLength(v, old);
  EXPECT_EQ(o.Length, 12u + 8 + 10);
  // TextOf(v) is evaluated while the expected list is built, before the read-out deletes v.
  ExpectReadOut(o, {{0x0008, 0x0000, 4, 8 + 10, ""}, {0x0008, 0x0016, 10, 0, TextOf(v)}});
}

TEST(DICOMObjectTest, AHundredThousandElementsInOneGroupComeOutInOrder) {
  DICOMDataObject o;
  const uint32_t n = 100000;
  // The element number runs from 1 to 65535 and is never 0, which Push would drop as a group
  // length. There are more pushes than numbers, so some tags repeat, and the order check has to
  // allow equal neighbours.
  for (uint32_t i = 0; i < n; ++i) o.Push(new VR(0x0009, static_cast<uint16_t>(1 + (i * 7919) % 65535), 0, false));
  VR* first = o.Pop();
  // The elements are empty and count 8 each, so the group length is 800000.
  EXPECT_EQ(first->GetUInt32(), 8 * n);
  delete first;
  uint32_t count = 0;
  uint16_t last = 0;
  while (VR* v = o.Pop()) {
    EXPECT_LE(last, v->Element);
    last = v->Element;
    ++count;
    delete v;
  }
  EXPECT_EQ(count, n);
}

}  // namespace
