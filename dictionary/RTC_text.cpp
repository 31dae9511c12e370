#include "dictionary/RTC.h"

// The text dictionary: tag lines such as
//   (0010,0010) VR="PN" VM="1" Keyword="PatientName"
// and list lines such as
//   {0x0010, 0x0010, "PN", "PatientName"},
// one entry per line; every other line is a comment.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "core/MemoryAdvice.h"

namespace {

// Lines are read in pieces of at most this many characters; each piece is a line of its own.
constexpr int kLinePiece = 1019;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Letters count 10 to 15; anything else counts as its distance from '0', unchecked.
// Looked up in a table: every tag line has eight such digits.
struct HexDigits {
  constexpr HexDigits() : Value() {
    for (int i = 0; i < 256; ++i) {
      char c = static_cast<char>(i);
      Value[i] = static_cast<int16_t>((c >= 'a' && c <= 'f')   ? c - 'a' + 10
                                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                               : c - '0');
    }
  }
  int16_t Value[256];
};
constexpr HexDigits kHexDigits;

int HexDigit(char c) { return kHexDigits.Value[static_cast<unsigned char>(c)]; }

uint16_t HexValue(std::string_view digits) {
  uint16_t v = 0;
  for (char c : digits) v = static_cast<uint16_t>(v * 16 + HexDigit(c));
  return v;
}

// The four digits of a tag line's group or element.
uint16_t Hex4(const char* p) {
  return static_cast<uint16_t>(HexDigit(p[0]) * 4096 + HexDigit(p[1]) * 256 + HexDigit(p[2]) * 16 + HexDigit(p[3]));
}

// The first VR=" at or after `from`. In a tag line it normally comes right after the
// closing parenthesis and a space, which is looked at before any search.
size_t FindVR(std::string_view line, size_t from) {
  constexpr std::string_view kVR = "VR=\"";
  if (line.size() >= from + 6 && line[from] != 'V' && line[from + 1] != 'V' && line.substr(from + 2, 4) == kVR)
    return from + 2;
  return line.find(kVR, from);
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

// A keyword in the store; none for the empty text or when memory runs out.
char* StoreText(KeywordStore& keywords, std::string_view text) {
  if (text.empty()) return nullptr;
  char* room = keywords.Room(text.size());
  if (!room) return nullptr;
  std::memcpy(room, text.data(), text.size());
  return keywords.Keep(text.size());
}

// (gggg,eeee) ... VR="XX" ... Keyword="..."
bool ParseTagLine(std::string_view line, KeywordStore* keywords, _RTCElement& e) {
  if (line.size() < 5) return false;
  e.Group = Hex4(line.data() + 1);
  size_t at = 5;
  while (at < line.size() && !IsHexDigit(line[at])) ++at;
  if (line.size() - at < 4) return false;
  e.Element = Hex4(line.data() + at);
  size_t vr = FindVR(line, at + 4);
  if (vr == std::string_view::npos || line.size() - (vr + 4) < 2) return false;
  vr += 4;
  e.VRCode =
      static_cast<uint16_t>((static_cast<unsigned char>(line[vr]) << 8) | static_cast<unsigned char>(line[vr + 1]));
  if (keywords) {
    size_t open = line.find("Keyword=\"", vr);
    if (open != std::string_view::npos) {
      open += 9;
      size_t close = line.find('"', open);
      if (close != std::string_view::npos) e.Keyword = StoreText(*keywords, line.substr(open, close - open));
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
bool ParseListLine(std::string_view line, KeywordStore* keywords, _RTCElement& e) {
  size_t at = 1;
  std::string_view group = NextToken(line, at);
  std::string_view element = NextToken(line, at);
  std::string_view vr = NextToken(line, at);
  if (vr.empty()) return false;
  e.Group = NumberToken(group);
  e.Element = NumberToken(element);
  unsigned char second = vr.size() > 1 ? static_cast<unsigned char>(vr[1]) : 0;
  e.VRCode = static_cast<uint16_t>((static_cast<unsigned char>(vr[0]) << 8) | second);
  if (!keywords) return true;
  while (at < line.size() && IsSeparator(line[at])) ++at;
  // Unescaped straight into the store, which keeps it only once the closing quote is seen.
  char* keyword = keywords->Room(line.size() - at);
  if (!keyword) return true;
  size_t n = 0;
  for (; at < line.size(); ++at) {
    char c = line[at];
    if (c == '"') {
      if (n) e.Keyword = keywords->Keep(n);
      return true;
    }
    if (c == '\\' && ++at == line.size()) break;
    keyword[n++] = line[at];
  }
  return true;
}

// The pieces a line read of at most kLinePiece characters gives, taken from large blocks
// of the file: a piece ends after a line end or at kLinePiece characters. A piece that
// reaches the end of the file before either is marked: such a read meets the end of the
// file, and that piece is not processed.
class PieceReader {
 public:
  explicit PieceReader(std::FILE* file) : File(file), Block(new (std::nothrow) char[kBlockSize]) {
    // The blocks are read straight into our memory; a stream buffer would only copy them.
    std::setvbuf(file, nullptr, _IONBF, 0);
    PrefaultPages(Block.get(), kBlockSize);
  }
  bool Ready() const { return Block != nullptr; }

  // The next piece, its line (the piece up to the first line-end character or zero byte,
  // as the C text functions see it) and whether the end of the file was met reading it;
  // false when there is no piece left.
  bool Next(std::string_view& line, bool& atEnd) {
    if (End - Begin < kLinePiece && !Ended) Refill();
    size_t held = End - Begin;
    if (held == 0) return false;
    const char* start = Block.get() + Begin;
    size_t most = held < kLinePiece ? held : kLinePiece;
    const void* lineEnd = std::memchr(start, '\n', most);
    size_t length = lineEnd ? static_cast<size_t>(static_cast<const char*>(lineEnd) - start) + 1 : most;
    atEnd = !lineEnd && length < kLinePiece;
    // Carriage returns and zero bytes are rare: each is looked for once per block, not
    // once per line.
    size_t cut = lineEnd ? length - 1 : length;
    size_t stop = std::min(NextStop(NextReturn, '\r'), NextStop(NextZero, '\0'));
    if (stop - Begin < cut) cut = stop - Begin;
    line = std::string_view(start, cut);
    Begin += length;
    return true;
  }

 private:
  static constexpr size_t kBlockSize = size_t{64} * 1024;

  void Refill() {
    size_t held = End - Begin;
    std::memmove(Block.get(), Block.get() + Begin, held);
    Begin = 0;
    End = held;
    // fread gives less than asked only at the end of the file or on a read error, which
    // ends it as well.
    size_t want = kBlockSize - End;
    size_t got = std::fread(Block.get() + End, 1, want, File);
    End += got;
    if (got < want) Ended = true;
    NextReturn = NextZero = kUnknown;
  }

  // The position in Block of the next `c` at or after Begin (End when there is none),
  // kept in `at` until the reading passes it.
  size_t NextStop(size_t& at, char c) {
    if (at == kUnknown || at < Begin) {
      const void* found = std::memchr(Block.get() + Begin, c, End - Begin);
      at = found ? static_cast<size_t>(static_cast<const char*>(found) - Block.get()) : End;
    }
    return at;
  }

  static constexpr size_t kUnknown = ~size_t{0};

  std::FILE* File;
  std::unique_ptr<char[]> Block;
  size_t Begin = 0;  // the unread bytes of Block
  size_t End = 0;
  bool Ended = false;
  size_t NextReturn = kUnknown;  // where the next '\r' and zero byte are, once looked for
  size_t NextZero = kUnknown;
};

// Room for the entries of a text file of this size; dd.txt has a line of about 57
// characters per entry.
uint32_t ExpectedEntries(std::FILE* f) {
  constexpr uint32_t kFew = 64, kMany = 1u << 20;
  struct stat info;
  if (fstat(fileno(f), &info) != 0 || info.st_size <= 0) return kFew;
  uint64_t n = static_cast<uint64_t>(info.st_size) / 48;
  return n < kFew ? kFew : n > kMany ? kMany : static_cast<uint32_t>(n);
}

}  // namespace

RTC::SortedTable* RTC::Sorted(SortedTable* collected) {
  // A file already in tag order (dd.txt is) is the table as read; which of two entries
  // with the same tag a lookup finds is not fixed, so skipping the heap changes nothing.
  bool ordered = true;
  for (uint32_t i = 1; i < collected->Count && ordered; ++i) ordered = collected->Keys[i - 1] <= collected->Keys[i];
  if (ordered) return collected;
  // Otherwise the heap decides the order of entries with equal tags.
  std::unique_ptr<SortedTable> from(collected);
  std::unique_ptr<SortedTable> table(new (std::nothrow) SortedTable(from->Count));
  if (!table || !table->Allocated()) return nullptr;
  PQueue<FixedArrayElement<unsigned, _RTCElement>> sort;
  sort.Reserve(from->Count);
  for (uint32_t i = 0; i < from->Count; ++i) sort.Push({from->Keys[i], from->Entries[i]});
  while (sort.Count()) {
    FixedArrayElement<unsigned, _RTCElement> pair = sort.Pop();
    table->Add(pair.Key, pair.Value);
  }
  table->Keywords = std::move(from->Keywords);
  return table.release();
}

int RTC::LoadDictionary(const char* file) {
  if (!file) return 0;
  std::FILE* f = std::fopen(file, "r");
  if (!f) return 0;
  PieceReader reader(f);
  std::string_view line;
  bool atEnd = true;
  if (!reader.Ready() || !reader.Next(line, atEnd)) {
    line = std::string_view();
    atEnd = true;
  }
  if (line.substr(0, 8) == "#!BinRTC") {
    std::fclose(f);
    return LoadBinaryDictionary(file);
  }
  // The entries are collected in file order straight into the table that will hold
  // them, sized from the file so that it seldom has to grow: what is reserved but never
  // filled costs no memory.
  std::unique_ptr<SortedTable> table(new (std::nothrow) SortedTable(ExpectedEntries(f)));
  if (!table || !table->Allocated()) {
    std::fclose(f);
    return 0;
  }
  KeywordStore* keep = KeepKeywords ? &table->Keywords : nullptr;
  while (!atEnd) {
    _RTCElement e;
    bool added = false;
    if (!line.empty() && line[0] == '(')
      added = ParseTagLine(line, keep, e);
    else if (!line.empty() && line[0] == '{')
      added = ParseListLine(line, keep, e);
    if (added && table->MakeRoom()) table->Add(KeyOf(e.Group, e.Element), e);  // else the entry is lost
    if (!reader.Next(line, atEnd)) break;
  }
  std::fclose(f);
  if (table->Count == 0) return 0;
  return Replace(Sorted(table.release()));
}
