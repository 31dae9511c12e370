/*
 * Renders a data set as indented text appended to the caller's string, one line per element,
 * descending into sequence items by recursion. AppendTextDump settles the VR to show for each
 * element once and passes it on, so that the letters, the value count and the value on a line
 * agree. AppendValue then picks a rendering by the kind of value, and bulk content is summarised
 * or cut after its first values. The elements of the current level travel along because pixel data
 * takes its frame count from a neighbouring element.
 */
#include "tool/TextDump.h"

#include <cstdio>
#include <cstdlib>

#include "core/ByteOrder.h"
#include "core/VRTable.h"
#include "core/WellKnown.h"
#include "tool/ElementWalk.h"

namespace {

// The dump's own texts, kept together.
constexpr const char* kLine = "%s(%04x,%04x) %s %-36s %3u %8s  ";
constexpr const char* kItemLine = "%sItem %u\n";
constexpr const char* kNoValue = "(no value)";
constexpr const char* kMore = "\\...(%u %s)";
constexpr const char* kLeftOver = " (+%u bytes)";
constexpr const char* kItems = "%u item%s";
constexpr const char* kNativePixels = "pixel data: %u bytes, %ld frame%s";
constexpr const char* kEncapsulatedPixels =
    "pixel data: encapsulated, offset table %u bytes, %u fragment%s, %llu bytes, %ld frame%s";
constexpr const char* kNestedLength = "-";

constexpr int kIndentWidth = 2;
// Text values show whole up to this many characters, the rest as a count.
constexpr size_t kTextWidth = 256;
// Numbers, tags and bytes: the first ones, then "..." with the count.
constexpr uint32_t kValuesShown = 16;

const char* Plural(uint64_t n) { return n == 1 ? "" : "s"; }

// A line's parts are short: a tag, a keyword, a count or a summary.
template <class... Args>
void Appendf(std::string& out, const char* format, Args... args) {
  // Arguments reach snprintf unchanged, so their types must match the format and strings must come
  // as c_str(). snprintf returns the length it wanted, not what it wrote: a 600-character result
  // is clamped to the 511 held here, or append would read past the array.
  char text[512];
  int n = snprintf(text, sizeof text, format, args...);
  if (n > 0) out.append(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

// The first letter sits in the high byte: 0x5351 gives "SQ". Codes missing from the table never
// have their raw bytes printed.
std::string VRLetters(uint16_t vr) {
  if (VRPropertiesOf(vr).Code == 0) return vr == 0 ? "UN" : "??";
  return std::string{static_cast<char>(vr >> 8), static_cast<char>(vr & 0xFF)};
}

// Printable ASCII and whole UTF-8 characters (from U+00A0 on) pass; every other byte
// shows as \xHH.
void AppendEscaped(std::string& out, const std::string& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned k = Utf8SequenceAt(p + i, n - i);
    // The two-byte forms C2 80 to C2 9F are control characters, so they are escaped too. Only one
    // byte is consumed per escape, and scanning resumes at the next one.
    bool printable = k == 1 ? p[i] >= 0x20 && p[i] < 0x7F : k > 1 && !(p[i] == 0xC2 && p[i + 1] < 0xA0);
    if (!printable) {
      Appendf(out, "\\x%02x", p[i]);
      ++i;
      continue;
    }
    out.append(text, i, k);
    i += k;
  }
}

void AppendText(std::string& out, const VR& v) {
  std::string text = TrimmedText(v);
  out += '[';
  if (text.size() > kTextWidth) {
    // The cut is made before escaping, which can turn one byte into four characters. The result
    // may thus exceed Appendf's buffer, so it is appended directly.
    AppendEscaped(out, text.substr(0, kTextWidth));
    out += ']';
    Appendf(out, kMore, static_cast<unsigned>(text.size()), "characters");
    return;
  }
  AppendEscaped(out, text);
  out += ']';
}

// Values of `size` bytes each, rendered one by one; the count ends a long list.
template <class Render>
void AppendValues(std::string& out, const VR& v, uint32_t size, const char* unit, Render render) {
  const unsigned char* p = static_cast<const unsigned char*>(v.Data);
  uint32_t count = v.Length / size;
  // With 2-byte values, 40 bytes print 16 of them and then "\...(20 values)"; 7 bytes print three
  // and then " (+1 bytes)". `size` must not be zero.
  for (uint32_t i = 0; i < count && i < kValuesShown; ++i) {
    if (i) out += '\\';
    out += render(p + static_cast<size_t>(i) * size);
  }
  if (count > kValuesShown) Appendf(out, kMore, count, unit);
  if (v.Length % size) Appendf(out, kLeftOver, v.Length % size);
}

std::string Hex(uint64_t value, int digits) {
  char text[24];
  snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

long FramesOf(const HeldElements& level) {
  const VR* frames = level.Find(0x0028, 0x0008);
  // A missing, empty, non-numeric or non-positive frame count is taken as one frame.
  if (!frames || !frames->Data) return 1;
  long n = strtol(TrimmedText(*frames).c_str(), nullptr, 10);
  return n > 0 ? n : 1;
}

// The order of the tests matters. Encapsulated data and sequences keep their content outside the
// plain value, so they come before the empty test; pixel data comes before the number and word
// lists, which would otherwise print its first samples.
void AppendValue(std::string& out, const VR& v, uint16_t vr, const HeldElements& level) {
  if (IsEncapsulated(v)) {
    std::vector<const VR*> fragments = FragmentsOf(v);
    uint64_t bytes = 0;
    // Fragment 0 is the offset table and is left out of the sum: lengths 8, 1000 and 500 give a
    // table of 8 bytes, 2 fragments and 1500 bytes.
    for (size_t i = 1; i < fragments.size(); ++i) bytes += fragments[i]->Length;
    unsigned offsets = fragments.empty() ? 0 : fragments[0]->Length;
    unsigned count = fragments.empty() ? 0 : static_cast<unsigned>(fragments.size() - 1);
    long frames = FramesOf(level);
    Appendf(out, kEncapsulatedPixels, offsets, count, Plural(count), static_cast<unsigned long long>(bytes), frames,
            Plural(static_cast<uint64_t>(frames < 0 ? 0 : frames)));
    return;
  }
  if (vr == VRCodeOf('S', 'Q')) {
    unsigned count = v.SequenceItems ? v.SequenceItems->Count() : 0;
    Appendf(out, kItems, count, Plural(count));
    return;
  }
  if (!v.Data || v.Length == 0) {
    out += kNoValue;
    return;
  }
  if (IsPixelData(v)) {
    long frames = FramesOf(level);
    Appendf(out, kNativePixels, v.Length, frames, Plural(static_cast<uint64_t>(frames < 0 ? 0 : frames)));
    return;
  }
  if (VRPropertiesOf(vr).Text) {
    AppendText(out, v);
    return;
  }
  if (vr == VRCodeOf('A', 'T')) {
    AppendValues(out, v, 4, "tags", [](const unsigned char* p) {
      // Group and element are two little-endian words: bytes 10 00 20 00 show as (0010,0020).
      return "(" + Hex(LoadLE16(p), 4) + "," + Hex(LoadLE16(p + 2), 4) + ")";
    });
    return;
  }
  // A size of zero means the VR is not numeric, and the value falls through to the word and byte
  // forms.
  if (unsigned size = NumberSizeOf(vr)) {
    AppendValues(out, v, size, "values", [vr](const unsigned char* p) { return NumberText(p, vr); });
    return;
  }
  if (vr == VRCodeOf('O', 'W')) {
    AppendValues(out, v, 2, "words", [](const unsigned char* p) { return Hex(LoadLE16(p), 4); });
    return;
  }
  // OB, UN, private and unknown values: bytes in hex.
  AppendValues(out, v, 1, "bytes", [](const unsigned char* p) { return Hex(*p, 2); });
}

// An empty value counts 0, but a sequence counts 1 even without items. Fixed-size values are
// counted by division, so 8 bytes of a 2-byte VR give 4 and a trailing partial value is not
// counted.
unsigned MultiplicityOf(const VR& v, uint16_t vr) {
  if (vr == VRCodeOf('S', 'Q') || IsEncapsulated(v)) return 1;
  if (!v.Data || v.Length == 0) return 0;
  if (VRPropertiesOf(vr).Text) {
    if (IsSingleText(vr)) return 1;
    return static_cast<unsigned>(SplitValues(TrimmedText(v)).size());
  }
  if (vr == VRCodeOf('A', 'T')) return v.Length / 4;
  if (VRPropertiesOf(vr).FixedSize) return v.Length / VRPropertiesOf(vr).FixedSize;
  return 1;
}

}  // namespace

void AppendTextDump(DICOMObject& object, std::string& out, int depth) {
  HeldElements level(object);
  const std::string indent(static_cast<size_t>(depth * kIndentWidth), ' ');
  for (const VR* v : level.List()) {
    const uint16_t vr = ShownVR(*v);
    const bool nested = vr == VRCodeOf('S', 'Q') || IsEncapsulated(*v);
    const std::string length = nested ? kNestedLength : std::to_string(v->Length);
    Appendf(out, kLine, indent.c_str(), v->Group, v->Element, VRLetters(vr).c_str(),
            KeywordOf(v->Group, v->Element).c_str(), MultiplicityOf(*v, vr), length.c_str());
    AppendValue(out, *v, vr, level);
    out += '\n';
    // Encapsulated pixel data stops here as well: its fragments were already summarised and are
    // not data sets to descend into.
    if (vr != VRCodeOf('S', 'Q') || !v->SequenceItems) continue;
    Array<DICOMObject*>& items = *v->SequenceItems;
    const std::string itemIndent(static_cast<size_t>((depth + 1) * kIndentWidth), ' ');
    for (uint32_t i = 0; i < items.Count(); ++i) {
      Appendf(out, kItemLine, itemIndent.c_str(), i + 1);
      // Items sit one step in and their elements two: from depth 0, "Item 1" is indented by 2
      // spaces and its elements by 4.
      AppendTextDump(*items[i], out, depth + 2);
    }
  }
}
