/*
 * Works out how an element of a data set is to be shown: the VR it goes under, its keyword, and
 * its value as trimmed text, split values or numbers. HeldElements empties an object into a vector
 * so that its elements can be walked and searched, and pushes them back when it is destroyed.
 * FragmentsOf does this to one item after another. PrintDataSet has the object rendered into a
 * string as JSON or text, as DataSetFormat says, and writes that to standard output.
 */
#include "tool/ElementWalk.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/ByteOrder.h"
#include "core/VRTable.h"
#include "core/WellKnown.h"
#include "tool/JsonDump.h"
#include "tool/Settings.h"
#include "tool/TextDump.h"

namespace {

constexpr uint16_t kFragmentGroup = 0xFFFE;
constexpr uint16_t kFragmentElement = 0xE000;

bool IsPrivateCreator(uint16_t group, uint16_t element) {
  return (group & 1) && group > 0x0008 && element >= 0x0010 && element <= 0x00FF;
}

}  // namespace

// The object stays empty for the lifetime of this holder, so nothing else may read it meanwhile,
// and it must outlive the holder.
HeldElements::HeldElements(DICOMObject& object) : Object(object) {
  while (VR* v = object.Pop()) {
    // Group lengths are destroyed here, so the object does not get them back.
    if (v->Element == 0x0000) {
      delete v;
      continue;
    }
    Elements.push_back(v);
  }
}

HeldElements::~HeldElements() {
  Object.Reset();
  // After the reset the object is filling again and takes every element back.
  for (VR* v : Elements)
    if (!Object.Push(v)) delete v;
}

const VR* HeldElements::Find(uint16_t group, uint16_t element) const {
  for (const VR* v : Elements)
    if (v->Group == group && v->Element == element) return v;
  return nullptr;
}

bool IsPixelData(const VR& v) { return v.Group == Tag::kPixelData.Group && v.Element == Tag::kPixelData.Element; }

// The element's own VR wins over the dictionary's; 0 means that neither knows one.
uint16_t ShownVR(const VR& v) {
  // Items outside the pixel data make a sequence whatever the VR said (a private one of
  // undefined length in implicit VR, say).
  if (v.SequenceItems && !IsPixelData(v)) return VRCodeOf('S', 'Q');
  if (v.VRCode) return v.VRCode;
  if (uint16_t vr = GlobalDictionary.LookupTag(v.Group, v.Element)) return vr;
  // A private creator is always a LO, known to the dictionary or not.
  if (IsPrivateCreator(v.Group, v.Element)) return VRCodeOf('L', 'O');
  return 0;
}

std::string KeywordOf(uint16_t group, uint16_t element) {
  char keyword[256];
  // A tag can be found and still have an empty keyword; it then falls through to the generic
  // names.
  if (GlobalDictionary.LookupTag(group, element, keyword, sizeof keyword) && keyword[0]) return keyword;
  if (IsPrivateCreator(group, element)) return "PrivateCreator";
  if (group & 1) return "Private";
  return "Unknown";
}

bool IsEncapsulated(const VR& v) { return v.SequenceItems && IsPixelData(v); }

// The pointers belong to the items and last only as long as their elements. An item without a
// fragment element adds nothing, so positions here can differ from item positions.
std::vector<const VR*> FragmentsOf(const VR& v) {
  std::vector<const VR*> fragments;
  if (!v.SequenceItems) return fragments;
  Array<DICOMObject*>& items = *v.SequenceItems;
  for (uint32_t i = 0; i < items.Count(); ++i) {
    HeldElements item(*items[i]);
    // The pointers stay good: the same elements go back into the item.
    if (const VR* f = item.Find(kFragmentGroup, kFragmentElement)) fragments.push_back(f);
  }
  return fragments;
}

// 0 means the value is not to be read as a row of numbers.
unsigned NumberSizeOf(uint16_t vr) {
  switch (vr) {
    case VRCodeOf('O', 'B'):
    case VRCodeOf('O', 'W'):
    case VRCodeOf('U', 'N'):
      return 0;
    default:
      return VRPropertiesOf(vr).Text ? 0 : VRPropertiesOf(vr).NumberSize;
  }
}

// Returns the length of the sequence at `p`, or 0 if it is malformed or cut off by `n`. `n` must
// be at least 1, as the first byte is read unchecked. C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9,
// and returns 2; C0 80 gives 0, below 0x80, and is refused.
unsigned Utf8SequenceAt(const unsigned char* p, size_t n) {
  unsigned need;
  uint32_t cp;
  if (p[0] < 0x80) return 1;
  if ((p[0] & 0xE0) == 0xC0) {
    need = 2;
    cp = p[0] & 0x1F;
  } else if ((p[0] & 0xF0) == 0xE0) {
    need = 3;
    cp = p[0] & 0x0F;
  } else if ((p[0] & 0xF8) == 0xF0) {
    need = 4;
    cp = p[0] & 0x07;
  } else {
    return 0;
  }
  if (n < need) return 0;
  for (unsigned i = 1; i < need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
  static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return need;
}

std::string TrimmedText(const VR& v) {
  if (!v.Data) return std::string();
  const char* p = static_cast<const char*>(v.Data);
  size_t n = v.Length;
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
  return std::string(p, n);
}

// There is one value more than there are backslashes, so an empty text gives one empty value.
std::vector<std::string> SplitValues(const std::string& text) {
  std::vector<std::string> values;
  size_t start = 0;
  for (;;) {
    size_t at = text.find('\\', start);
    values.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return values;
    start = at + 1;
  }
}

bool IsSingleText(uint16_t vr) {
  return vr == VRCodeOf('L', 'T') || vr == VRCodeOf('S', 'T') || vr == VRCodeOf('U', 'T') || vr == VRCodeOf('U', 'R');
}

namespace {

template <class T>
std::string Shortest(T value, int from, int to) {
  char text[40];
  for (int digits = from; digits <= to; ++digits) {
    snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    // Compared in the value's own type: 0.1f matches at six digits as "0.1", while compared as a
    // double it would run on to "0.100000001".
    if (static_cast<T>(strtod(text, nullptr)) == value) break;
  }
  return text;
}

}  // namespace

// `p` must hold a whole little-endian number of the VR's size, since no length is checked.
// `finite` may be null and turns false only for a NaN or an infinity; a VR not listed gives an
// empty string and leaves it true.
std::string NumberText(const unsigned char* p, uint16_t vr, bool* finite) {
  if (finite) *finite = true;
  const bool single = vr == VRCodeOf('F', 'L') || vr == VRCodeOf('O', 'F');
  switch (vr) {
    case VRCodeOf('U', 'S'):
      return std::to_string(LoadLE16(p));
    case VRCodeOf('S', 'S'):
      return std::to_string(static_cast<int16_t>(LoadLE16(p)));
    case VRCodeOf('U', 'L'):
    case VRCodeOf('O', 'L'):
      return std::to_string(LoadLE32(p));
    case VRCodeOf('S', 'L'):
      return std::to_string(static_cast<int32_t>(LoadLE32(p)));
    case VRCodeOf('U', 'V'):
    case VRCodeOf('O', 'V'):
      return std::to_string(LoadLE(p, 8));
    case VRCodeOf('S', 'V'):
      return std::to_string(static_cast<int64_t>(LoadLE(p, 8)));
    case VRCodeOf('F', 'L'):
    case VRCodeOf('O', 'F'):
    case VRCodeOf('F', 'D'):
    case VRCodeOf('O', 'D'):
      break;
    default:
      return std::string();
  }
  double d;
  float f = 0;
  if (single) {
    uint32_t bits = LoadLE32(p);
    memcpy(&f, &bits, sizeof f);
    d = f;
  } else {
    uint64_t bits = LoadLE(p, 8);
    memcpy(&d, &bits, sizeof d);
  }
  if (std::isfinite(d)) return single ? Shortest(f, 6, 9) : Shortest(d, 15, 17);
  if (finite) *finite = false;
  return std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf";
}

void PrintDataSet(DICOMObject& object, const char* title) {
  std::string out;
  if (DataSetFormat == OutputFormat::kJson) {
    AppendJsonDump(object, out);
    out += '\n';
  } else {
    // The title goes into the text form only, as a "#" line would break the JSON.
    if (title) out += std::string("# ") + title + "\n";
    AppendTextDump(object, out);
  }
  fwrite(out.data(), 1, out.size(), stdout);
}
