/*
 * Writes a data set as JSON by appending to one string that the whole recursion shares.
 * AppendJsonDump walks the elements of one object and hands each to AppendElement, which writes
 * the key and the VR and then picks a writer for the value. A sequence goes back into
 * AppendJsonDump for each item, so the call depth follows the nesting of the data. The text
 * writers funnel through AppendString, which does the escaping and turns stray bytes into UTF-8.
 */
#include "tool/JsonDump.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "core/ByteOrder.h"
#include "core/VRTable.h"
#include "tool/ElementWalk.h"

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as a 24-bit number and writes it as four 6-bit digits. A short last
// group is filled with zero bits and padded: the single byte 0x4D gives 19, 16 and two pads,
// "TQ==".
void AppendBase64(std::string& out, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; i += 3) {
    uint32_t chunk = static_cast<uint32_t>(p[i]) << 16;
    if (i + 1 < n) chunk |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (i + 2 < n) chunk |= p[i + 2];
    out += kBase64[(chunk >> 18) & 63];
    out += kBase64[(chunk >> 12) & 63];
    out += i + 1 < n ? kBase64[(chunk >> 6) & 63] : '=';
    out += i + 2 < n ? kBase64[chunk & 63] : '=';
  }
}

void AppendString(std::string& out, const std::string& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out += '"';
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    unsigned k = Utf8SequenceAt(p + i, n - i);
    // A multi-byte sequence is copied whole. Any other result leaves the single byte c to the
    // tests below, so a broken sequence costs one byte and decoding resumes at the next.
    if (k > 1) {
      out.append(text, i, k);
      i += k;
      continue;
    }
    ++i;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Not UTF-8: the byte as the Latin-1 character it would be.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out += '"';
}

std::string Stripped(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// An IS or DS value as JSON writes numbers ("+1.50" -> 1.50, ".5" -> 0.5, "007" -> 7);
// empty when the text is no number.
std::string JsonNumber(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  std::string out;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') out += '-';
    ++i;
  }
  size_t digits = i;
  while (i < n && isdigit(static_cast<unsigned char>(text[i]))) ++i;
  std::string whole = text.substr(digits, i - digits);
  // JSON allows no leading zeros. For "000" the search finds nothing and the whole string is
  // erased; the "0" is put back below.
  whole.erase(0, whole.find_first_not_of('0'));
  std::string fraction;
  bool point = i < n && text[i] == '.';
  if (point) {
    size_t from = ++i;
    while (i < n && isdigit(static_cast<unsigned char>(text[i]))) ++i;
    fraction = text.substr(from, i - from);
  }
  // The span from digits to i includes the point, so "." has length 1 and is refused, while "5."
  // passes and is written as 5.
  if (i - digits == (point ? 1u : 0u)) return std::string();  // no digit at all
  out += whole.empty() ? "0" : whole;
  if (!fraction.empty()) out += "." + fraction;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    out += 'e';
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) out += text[i++];
    size_t from = i;
    while (i < n && isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == from) return std::string();
    out += text.substr(from, i - from);
  }
  // Anything left over, even a trailing space, makes the text no number, so callers strip spaces
  // first.
  return i == n ? out : std::string();
}

std::string VRName(uint16_t vr) {
  // A VR missing from the table is shown as UN, and IsBinary treats it as binary to match.
  if (VRPropertiesOf(vr).Code == 0) return "UN";
  return std::string{static_cast<char>(vr >> 8), static_cast<char>(vr & 0xFF)};
}

bool IsBinary(uint16_t vr) {
  switch (vr) {
    case VRCodeOf('O', 'B'):
    case VRCodeOf('O', 'D'):
    case VRCodeOf('O', 'F'):
    case VRCodeOf('O', 'L'):
    case VRCodeOf('O', 'V'):
    case VRCodeOf('O', 'W'):
    case VRCodeOf('U', 'N'):
      return true;
    default:
      return VRPropertiesOf(vr).Code == 0;
  }
}

// The value of encapsulated pixel data as the stream holds it: each fragment behind its
// item header (the sequence delimiter left out).
std::vector<unsigned char> EncapsulatedValue(const VR& v) {
  std::vector<unsigned char> value;
  for (const VR* f : FragmentsOf(v)) {
    unsigned char header[8];
    StoreLE16(header, 0xFFFE);
    StoreLE16(header + 2, 0xE000);
    StoreLE32(header + 4, f->Length);
    value.insert(value.end(), header, header + 8);
    if (f->Data) {
      const unsigned char* p = static_cast<const unsigned char*>(f->Data);
      value.insert(value.end(), p, p + f->Length);
    }
  }
  return value;
}

void AppendBinary(std::string& out, const unsigned char* p, uint64_t n) {
  if (n == 0) return;
  // The limit applies to the raw bytes, not to the base64 text: exactly 65536 bytes are still
  // written inline, as 87384 characters.
  if (n > kJsonInlineLimit) {
    out += ",\"BulkDataLength\":" + std::to_string(n);
    return;
  }
  out += ",\"InlineBinary\":\"";
  AppendBase64(out, p, static_cast<size_t>(n));
  out += '"';
}

void AppendPersonName(std::string& out, const std::string& name) {
  static const char* const kGroups[] = {"Alphabetic", "Ideographic", "Phonetic"};
  std::vector<std::string> groups;
  size_t start = 0;
  for (;;) {
    size_t at = name.find('=', start);
    groups.push_back(name.substr(start, at == std::string::npos ? std::string::npos : at - start));
    // Stops after the third group, so "A=B=C=D" yields A, B and C. Empty groups are kept, since a
    // group's position decides its name: "=B" has B as Ideographic.
    if (at == std::string::npos || groups.size() == 3) break;
    start = at + 1;
  }
  out += '{';
  for (size_t g = 0; g < groups.size() && g < 3; ++g) {
    if (g) out += ',';
    out += std::string("\"") + kGroups[g] + "\":";
    AppendString(out, groups[g]);
  }
  out += '}';
}

void AppendTextValues(std::string& out, const VR& v, uint16_t vr) {
  std::string text = TrimmedText(v);
  std::vector<std::string> values = IsSingleText(vr) ? std::vector<std::string>{text} : SplitValues(text);
  const bool number = vr == VRCodeOf('I', 'S') || vr == VRCodeOf('D', 'S');
  out += ",\"Value\":[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    // Single texts keep their spaces, which may be part of the text; the parts of a multiple value
    // lose them at both ends.
    std::string value = IsSingleText(vr) ? values[i] : Stripped(values[i]);
    if (value.empty()) {
      // An empty part still takes its place in the array, so later values keep their index.
      out += "null";
    } else if (vr == VRCodeOf('P', 'N')) {
      AppendPersonName(out, value);
    } else if (number && !JsonNumber(value).empty()) {
      out += JsonNumber(value);
    } else {
      AppendString(out, value);
    }
  }
  out += ']';
}

void AppendNumbers(std::string& out, const VR& v, uint16_t vr, unsigned size) {
  const unsigned char* p = static_cast<const unsigned char*>(v.Data);
  out += ",\"Value\":[";
  // i is a byte offset. A remainder shorter than one number is left out: 10 bytes of 4-byte
  // numbers give two values.
  for (uint32_t i = 0; i + size <= v.Length; i += size) {
    if (i) out += ',';
    bool finite = true;
    std::string number = NumberText(p + i, vr, &finite);
    // JSON has no literals for NaN and the infinities, so they are written as quoted strings.
    if (finite)
      out += number;
    else
      AppendString(out, number == "nan" ? "NaN" : number == "inf" ? "Infinity" : "-Infinity");
  }
  out += ']';
}

void AppendTags(std::string& out, const VR& v) {
  const unsigned char* p = static_cast<const unsigned char*>(v.Data);
  char tag[12];
  out += ",\"Value\":[";
  for (uint32_t i = 0; i + 4 <= v.Length; i += 4) {
    if (i) out += ',';
    // A tag is two little-endian halves, group first: the bytes 10 00 20 00 give "00100020".
    snprintf(tag, sizeof tag, "\"%04X%04X\"", LoadLE16(p + i), LoadLE16(p + i + 2));
    out += tag;
  }
  out += ']';
}

// The order of the tests matters. Encapsulated data and sequences come before the test for an
// empty value because their content is not read from Data here; a sequence without items therefore
// still gets an empty "Value" array. A VR that fits none of the branches is written with its "vr"
// alone.
void AppendElement(std::string& out, const VR& v) {
  const uint16_t vr = ShownVR(v);
  char key[16];
  snprintf(key, sizeof key, "\"%04X%04X\":", v.Group, v.Element);
  out += key;
  out += "{\"vr\":\"" + VRName(vr) + "\"";
  const unsigned char* p = static_cast<const unsigned char*>(v.Data);
  if (IsEncapsulated(v)) {
    std::vector<unsigned char> value = EncapsulatedValue(v);
    AppendBinary(out, value.data(), value.size());
  } else if (vr == VRCodeOf('S', 'Q')) {
    out += ",\"Value\":[";
    if (v.SequenceItems) {
      Array<DICOMObject*>& items = *v.SequenceItems;
      for (uint32_t i = 0; i < items.Count(); ++i) {
        if (i) out += ',';
        AppendJsonDump(*items[i], out);
      }
    }
    out += ']';
  } else if (!p || v.Length == 0) {
    // An empty value has no "Value".
  } else if (IsBinary(vr)) {
    AppendBinary(out, p, v.Length);
  } else if (VRPropertiesOf(vr).Text) {
    AppendTextValues(out, v, vr);
  } else if (vr == VRCodeOf('A', 'T')) {
    AppendTags(out, v);
  } else if (unsigned size = NumberSizeOf(vr)) {
    AppendNumbers(out, v, vr, size);
  }
  out += '}';
}

}  // namespace

void AppendJsonDump(DICOMObject& object, std::string& out) {
  HeldElements level(object);
  out += '{';
  bool first = true;
  for (const VR* v : level.List()) {
    if (!first) out += ',';
    first = false;
    AppendElement(out, *v);
  }
  out += '}';
}
