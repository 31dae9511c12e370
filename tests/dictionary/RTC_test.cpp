#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/dictionary/DictionaryTestSupport.h"

namespace {

std::string KeywordOf(uint32_t key) {
  char text[16];
  std::snprintf(text, sizeof text, "K%08X", key);
  return text;
}

// A text dictionary holding the keys in a shuffled order; each entry's keyword names its key.
std::string DictionaryOf(std::vector<uint32_t> keys, std::mt19937& random) {
  std::shuffle(keys.begin(), keys.end(), random);
  std::string text;
  char line[80];
  for (uint32_t key : keys) {
    std::snprintf(line, sizeof line, "(%04X,%04X) VR=\"LO\" Keyword=\"%s\"\n", key >> 16, key & 0xFFFF,
                  KeywordOf(key).c_str());
    text += line;
  }
  return WriteFile("search.txt", text);
}

// Every key is found, every other key is not: checked against a brute-force search
// around each key, at both ends of the key range, for tables of many sizes, with
// and without repeated keys.
TEST(RTCLookup, KeySearchAgreesWithBruteForce) {
  std::mt19937 random(20240601);
  std::vector<size_t> sizes;
  for (size_t n = 1; n <= 70; ++n) sizes.push_back(n);
  sizes.insert(sizes.end(), {127, 128, 129, 1000, 5000});
  for (bool repeats : {false, true}) {
    for (size_t n : sizes) {
      std::vector<uint32_t> keys;
      uint32_t key = static_cast<uint32_t>(random() % 3);
      for (size_t i = 0; i < n; ++i) {
        keys.push_back(key);
        key += static_cast<uint32_t>(repeats ? random() % 3 : 1 + random() % 3);
      }
      if (n % 7 == 0) keys.back() = 0xFFFFFFFF;
      RTC dictionary(1, DictionaryOf(keys, random).c_str());
      ASSERT_EQ(dictionary.EntryCount(), n);
      std::vector<uint32_t> probes = {0, 1, 0xFFFFFFFE, 0xFFFFFFFF};
      for (uint32_t k : keys) probes.insert(probes.end(), {k - 1, k, k + 1});
      for (uint32_t probe : probes) {
        bool present = std::find(keys.begin(), keys.end(), probe) != keys.end();
        Lookup want = present ? Lookup(VRCodeOf('L', 'O'), KeywordOf(probe)) : Lookup(0, "");
        ASSERT_EQ(Lookup(dictionary, probe), want) << "n " << n << " probe " << std::hex << probe;
      }
    }
  }
}

// The position the key search settles on when walking from where its strides stopped, one
// entry at a time: the search as first written, which fixed which of equal keys is found.
int WalkedPosition(const std::vector<uint32_t>& keys, uint32_t key) {
  const int64_t count = int64_t(keys.size());
  int64_t p = count / 2, s = p - 1;
  for (;;) {
    if (keys[static_cast<size_t>(p)] == key) break;
    p += keys[static_cast<size_t>(p)] > key ? -s : s;
    if (p >= count || p < 0) {
      p = count - 1;
      break;
    }
    if (p == 0 || s == 0) break;
    s /= 2;
  }
  if (keys[static_cast<size_t>(p)] == key) return int(p);
  if (keys[static_cast<size_t>(p)] < key) {
    for (++p; p < count && keys[static_cast<size_t>(p)] <= key; ++p)
      if (keys[static_cast<size_t>(p)] == key) return int(p);
    return -1;
  }
  for (--p; p >= 0 && keys[static_cast<size_t>(p)] >= key; --p)
    if (keys[static_cast<size_t>(p)] == key) return int(p);
  return -1;
}

// Of equal keys a lookup finds the same entry as that walk: tables already in key order
// stay as read, so each keyword names its position. Runs of equal keys of every length
// sit before, at and after the positions the strides visit.
TEST(RTCLookup, EqualKeysFindTheEntryTheWalkFinds) {
  std::mt19937 random(20261224);
  for (size_t n = 1; n <= 90; ++n) {
    for (int round = 0; round < 4; ++round) {
      std::vector<uint32_t> keys;
      uint32_t key = 0x00080000 + static_cast<uint32_t>(random() % 2);
      while (keys.size() < n) {
        size_t run = 1 + random() % static_cast<unsigned>(round + 2);
        for (size_t i = 0; i < run && keys.size() < n; ++i) keys.push_back(key);
        key += 1 + static_cast<uint32_t>(random() % 2);
      }
      std::string text;
      char line[80];
      for (size_t i = 0; i < keys.size(); ++i) {
        std::snprintf(line, sizeof line, "(%04X,%04X) VR=\"LO\" Keyword=\"P%zu\"\n", keys[i] >> 16, keys[i] & 0xFFFF,
                      i);
        text += line;
      }
      RTC dictionary(1, WriteFile("runs.txt", text).c_str());
      ASSERT_EQ(dictionary.EntryCount(), n);
      std::vector<uint32_t> probes = {0, 0xFFFFFFFF};
      for (uint32_t k : keys) probes.insert(probes.end(), {k - 1, k, k + 1});
      for (uint32_t probe : probes) {
        int at = WalkedPosition(keys, probe);
        Lookup want = at < 0 ? Lookup(0, "") : Lookup(VRCodeOf('L', 'O'), "P" + std::to_string(at));
        ASSERT_EQ(Lookup(dictionary, probe), want) << "n " << n << " probe " << std::hex << probe;
      }
    }
  }
}

TEST(RTCLookup, LookupTagCutsTheKeywordToTheTextArea) {
  RTC dictionary(1, Fixture("sample.txt").c_str());
  char text[8] = "garbage";
  EXPECT_EQ(dictionary.LookupTag(0x7FE0, 0x0010, text, 4), VRCodeOf('O', 'W'));
  EXPECT_STREQ(text, "Pix");
  EXPECT_EQ(dictionary.LookupTag(0x7FE0, 0x0010, text, 1), VRCodeOf('O', 'W'));
  EXPECT_STREQ(text, "");
  EXPECT_EQ(dictionary.LookupTag(0x7FE0, 0x0010), VRCodeOf('O', 'W'));
  std::strcpy(text, "garbage");
  EXPECT_EQ(dictionary.LookupTag(0x7FE0, 0x0011, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
}

TEST(RTCLookup, FindByKeyword) {
  RTC dictionary(1, Fixture("sample.txt").c_str());
  struct Case {
    const char* Keyword;
    int Result;
    uint16_t Group, Element, VRCode;
  };
  const Case kCases[] = {
      {"PixelData", 1, 0x7FE0, 0x0010, VRCodeOf('O', 'W')},
      {"Patient's Name", 1, 0x0010, 0x0010, VRCodeOf('P', 'N')},
      {"pixeldata", 0, 1, 2, 3},  // exact case
      {"Pixel", 0, 1, 2, 3},      // whole text
      {"", 0, 1, 2, 3},           // entries without keyword never match
  };
  for (const Case& c : kCases) {
    _RTCElement e;
    e.Group = 1, e.Element = 2, e.VRCode = 3;
    e.Keyword = const_cast<char*>(c.Keyword);
    EXPECT_EQ(dictionary.FindByKeyword(e), c.Result) << c.Keyword;
    EXPECT_EQ(e.Group, c.Group) << c.Keyword;
    EXPECT_EQ(e.Element, c.Element) << c.Keyword;
    EXPECT_EQ(e.VRCode, c.VRCode) << c.Keyword;
  }
  _RTCElement none;
  EXPECT_EQ(dictionary.FindByKeyword(none), 0);
}

// sample.txt in binary form with the VR of its first entry, (0008,0016), cleared.
std::string SampleWithoutFirstVR() {
  const std::string binary = Scratch("sample.bin");
  EXPECT_EQ(RTC::ConvertToBinaryDictionary(Fixture("sample.txt").c_str(), binary.c_str(), 1), 0);
  std::string image = ReadFile(binary);
  const size_t n = uint8_t(image[12]);
  image[1028 + 4 * n + 4] = image[1028 + 4 * n + 5] = 0;
  return WriteFile("sample-no-vr.bin", image);
}

TEST(RTCLookup, FillVRCodeNeverOverwritesAKnownVR) {
  RTC dictionary(1, SampleWithoutFirstVR().c_str());
  ASSERT_EQ(Lookup(dictionary, 0x00080016), Lookup(0, "SOPClassUID"));
  struct Case {
    uint16_t Group, Element, VRCode;
    int Result;
    uint16_t After;
  };
  const Case kCases[] = {
      {0x0010, 0x0010, 0, 1, VRCodeOf('P', 'N')},
      {0x0010, 0x0010, VRCodeOf('L', 'O'), 1, VRCodeOf('L', 'O')},  // known: kept, still 1
      {0x0010, 0x0011, 0, 0, 0},                                    // not in the table
      {0x0008, 0x0016, 0, 0, 0},                                    // entry without VR
  };
  for (const Case& c : kCases) {
    VR v(c.Group, c.Element, 0, false);
    v.VRCode = c.VRCode;
    EXPECT_EQ(dictionary.FillVRCode(&v), c.Result) << c.Group << "," << c.Element;
    EXPECT_EQ(v.VRCode, c.After) << c.Group << "," << c.Element;
  }
  RTC empty;
  VR v(0x0010, 0x0010, 0, false);
  EXPECT_EQ(empty.FillVRCode(&v), 0);
  EXPECT_EQ(v.VRCode, 0);
}

TEST(RTCLookup, FillVRCodesFillsEveryTopLevelElement) {
  RTC dictionary(1, Fixture("sample.txt").c_str());
  DICOMDataObject object;
  auto push = [&](uint16_t g, uint16_t e, uint16_t vr) {
    VR* v = new VR(g, e, 2, true);
    v->VRCode = vr;
    object.Push(v);
  };
  push(0x0010, 0x0010, 0);
  push(0x0008, 0x0016, VRCodeOf('L', 'O'));
  push(0x0009, 0x0001, 0);
  push(0x0010, 0x0000, 0);  // a group length: dropped
  push(0x7FE0, 0x0010, 0);
  auto* item = new DICOMDataObject;
  item->Push(new VR(0x0010, 0x0010, 2, true));
  object.Push(new VR(0x0018, 0x0015, 0, false));  // its items are its value
  ASSERT_EQ(object.PushSequenceItem(item), 1);

  EXPECT_EQ(dictionary.FillVRCodes(&object), 1);
  ASSERT_EQ(object.Packaged, 0);
  EXPECT_EQ(object.GetVR(0x0010, 0x0010)->VRCode, VRCodeOf('P', 'N'));
  EXPECT_EQ(object.GetVR(0x0008, 0x0016)->VRCode, VRCodeOf('L', 'O'));
  EXPECT_EQ(object.GetVR(0x0009, 0x0001)->VRCode, 0);
  EXPECT_EQ(object.GetVR(0x7FE0, 0x0010)->VRCode, VRCodeOf('O', 'W'));
  VR* sequence = object.GetVR(0x0018, 0x0015);
  EXPECT_EQ(sequence->VRCode, VRCodeOf('C', 'S'));
  ASSERT_NE(sequence->SequenceItems, nullptr);
  ASSERT_EQ(sequence->SequenceItems->Count(), 1u);
  EXPECT_EQ(sequence->SequenceItems->Get(0)->GetVR(0x0010, 0x0010)->VRCode, 0);  // items not visited

  // Tag order comes out as before, with made-up group lengths and nothing else.
  std::vector<uint32_t> tags;
  while (VR* v = object.Pop()) {
    tags.push_back(uint32_t(v->Group) << 16 | v->Element);
    delete v;
  }
  EXPECT_EQ(tags, (std::vector<uint32_t>{0x00080000, 0x00080016, 0x00090000, 0x00090001, 0x00100000, 0x00100010,
                                         0x00180000, 0x00180015, 0x7FE00000, 0x7FE00010}));
}

}  // namespace
