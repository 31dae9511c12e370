#include "dictionary/RTC.h"

// The text dictionary: tag lines such as
//   (0010,0010) VR="PN" VM="1" Keyword="PatientName"
// and list lines such as
//   {0x0010, 0x0010, "PN", "PatientName"},
// one entry per line; every other line is a comment.
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

// Lines are read in pieces of at most this many characters; each piece is a line of its own.
constexpr int kLinePiece = 1019;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Letters count 10 to 15; anything else counts as its distance from '0', unchecked.
uint16_t HexValue(std::string_view digits) {
  uint16_t v = 0;
  for (char c : digits) {
    int d = (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : c - '0';
    v = static_cast<uint16_t>(v * 16 + d);
  }
  return v;
}

// Like atoi: leading blanks and a sign, then digits up to the first non-digit. Kept in
// 32-bit wrap-around arithmetic; only the low 16 bits are used.
uint16_t DecimalValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + uint32_t(text[i] - '0');
  return static_cast<uint16_t>(negative ? 0u - v : v);
}

// "0x0010" or "0X0010" is hexadecimal, anything else decimal.
uint16_t NumberToken(std::string_view token) {
  if (token.size() > 2 && (token[1] == 'x' || token[1] == 'X')) return HexValue(token.substr(2));
  return DecimalValue(token);
}

char* CopyText(std::string_view text) {
  if (text.empty()) return nullptr;
  char* copy = new (std::nothrow) char[text.size() + 1];
  if (!copy) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = 0;
  return copy;
}

// (gggg,eeee) ... VR="XX" ... Keyword="..."
bool ParseTagLine(std::string_view line, int keepKeywords, _RTCElement& e) {
  if (line.size() < 5) return false;
  e.Group = HexValue(line.substr(1, 4));
  size_t at = 5;
  while (at < line.size() && !IsHexDigit(line[at])) ++at;
  if (line.size() - at < 4) return false;
  e.Element = HexValue(line.substr(at, 4));
  size_t vr = line.find("VR=\"", at + 4);
  if (vr == std::string_view::npos || line.size() - (vr + 4) < 2) return false;
  vr += 4;
  e.VRCode =
      static_cast<uint16_t>((static_cast<unsigned char>(line[vr]) << 8) | static_cast<unsigned char>(line[vr + 1]));
  if (keepKeywords) {
    size_t open = line.find("Keyword=\"", vr);
    if (open != std::string_view::npos) {
      open += 9;
      size_t close = line.find('"', open);
      if (close != std::string_view::npos) e.Keyword = CopyText(line.substr(open, close - open));
    }
  }
  return true;
}

bool IsSeparator(char c) { return c == ' ' || c == '"' || c == '\'' || c == ','; }

// The next token after a run of separators; empty at the end of the line.
std::string_view NextToken(std::string_view line, size_t& at) {
  while (at < line.size() && IsSeparator(line[at])) ++at;
  size_t start = at;
  while (at < line.size() && !IsSeparator(line[at])) ++at;
  return line.substr(start, at - start);
}

// {group, element, "VR", "Keyword"}: the keyword runs to the next double quote, a
// backslash making the next character literal. A keyword without its closing quote on
// the line is not kept.
bool ParseListLine(std::string_view line, int keepKeywords, _RTCElement& e) {
  size_t at = 1;
  std::string_view group = NextToken(line, at);
  std::string_view element = NextToken(line, at);
  std::string_view vr = NextToken(line, at);
  if (vr.empty()) return false;
  e.Group = NumberToken(group);
  e.Element = NumberToken(element);
  unsigned char second = vr.size() > 1 ? static_cast<unsigned char>(vr[1]) : 0;
  e.VRCode = static_cast<uint16_t>((static_cast<unsigned char>(vr[0]) << 8) | second);
  if (!keepKeywords) return true;
  while (at < line.size() && IsSeparator(line[at])) ++at;
  std::string keyword;
  for (; at < line.size(); ++at) {
    char c = line[at];
    if (c == '"') {
      e.Keyword = CopyText(keyword);
      return true;
    }
    if (c == '\\' && ++at == line.size()) break;
    keyword += line[at];
  }
  return true;
}

void FreeKeywords(Array<_RTCElement>& entries) {
  for (uint32_t i = 0; i < entries.Count(); ++i) delete[] entries[i].Keyword;
  entries.Clear();
}

}  // namespace

RTC::SortedTable* RTC::SortedFrom(Array<_RTCElement>& entries) {
  auto* table = new (std::nothrow) SortedTable(entries.Count());
  if (!table || !table->Allocated()) {
    delete table;
    FreeKeywords(entries);
    return nullptr;
  }
  // A file already in tag order (dd.txt is) goes straight in; which of two entries with
  // the same tag a lookup finds is not fixed, so skipping the heap changes nothing.
  bool ordered = true;
  for (uint32_t i = 1; i < entries.Count() && ordered; ++i)
    ordered = KeyOf(entries[i - 1].Group, entries[i - 1].Element) <= KeyOf(entries[i].Group, entries[i].Element);
  if (ordered) {
    for (uint32_t i = 0; i < entries.Count(); ++i) {
      const _RTCElement& e = entries[i];
      table->Add(KeyOf(e.Group, e.Element), e);
    }
    entries.Clear();
    return table;
  }
  // Otherwise the heap decides the order of entries with equal tags.
  PQueue<FixedArrayElement<unsigned, _RTCElement>> sort;
  sort.Reserve(entries.Count());
  for (uint32_t i = 0; i < entries.Count(); ++i) {
    const _RTCElement& e = entries[i];
    sort.Push({KeyOf(e.Group, e.Element), e});
  }
  entries.Clear();  // the keywords now travel with the queue
  while (sort.Count()) {
    FixedArrayElement<unsigned, _RTCElement> pair = sort.Pop();
    table->Add(pair.Key, pair.Value);
  }
  return table;
}

int RTC::LoadDictionary(const char* file) {
  if (!file) return 0;
  std::FILE* f = std::fopen(file, "r");
  if (!f) return 0;
  char piece[kLinePiece + 1] = "";
  if (!std::fgets(piece, sizeof piece, f)) piece[0] = 0;
  if (std::strncmp(piece, "#!BinRTC", 8) == 0) {
    std::fclose(f);
    return LoadBinaryDictionary(file);
  }
  Array<_RTCElement> entries;
  // A piece read together with the end of the file (a last line without its line end)
  // is not processed.
  while (!std::feof(f)) {
    std::string_view line(piece, std::strcspn(piece, "\r\n"));
    _RTCElement e;
    bool added = false;
    if (!line.empty() && line[0] == '(')
      added = ParseTagLine(line, KeepKeywords, e);
    else if (!line.empty() && line[0] == '{')
      added = ParseListLine(line, KeepKeywords, e);
    if (added) {
      uint32_t before = entries.Count();
      entries.Add(e);
      if (entries.Count() == before) delete[] e.Keyword;  // no room: the entry is lost
    }
    if (!std::fgets(piece, sizeof piece, f)) break;
  }
  std::fclose(f);
  if (entries.Empty()) return 0;
  return Replace(SortedFrom(entries));
}
