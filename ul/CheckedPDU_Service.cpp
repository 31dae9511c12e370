#include "ul/CheckedPDU_Service.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "core/ReportError.h"

namespace {

const char kTestingTransfer[] = "Testing transfer: '%s' against list #%d = '%s'";

// An AE title in a request is 16 bytes at most.
const size_t kTitleBytes = 16;

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The next word at or after `p`: separators skipped, then everything up to the next
// separator (or a carriage return, when `endAtReturn`). Returns where the word ends; an
// empty word means the line has no more words.
const char* NextWord(const char* p, bool endAtReturn, std::string& word) {
  while (*p && IsSeparator(*p)) ++p;
  const char* start = p;
  while (*p && !IsSeparator(*p) && !(endAtReturn && *p == '\r')) ++p;
  word.assign(start, static_cast<size_t>(p - start));
  return p;
}

// `text` with every '%' doubled, so that the report prints it as it is.
std::string Verbatim(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The title as the checks compare it: its stored bytes cut at the first space, tab or
// line feed.
std::string CutTitle(const char* title) {
  std::string cut;
  if (!title) return cut;
  for (size_t i = 0; i < kTitleBytes && title[i] && !IsSeparator(title[i]); ++i) cut += title[i];
  return cut;
}

bool Check(const AcceptanceList& list, const std::string& text) { return list.Count() == 0 || list.Contains(text); }

}  // namespace

void AcceptanceList::Add(const std::string& name, const std::string& value) {
  Names.push_back(name);
  Values.push_back(value);
}

bool AcceptanceList::Contains(const std::string& text) const {
  for (const std::string& v : Values)
    if (v == text) return true;
  return false;
}

void AcceptanceList::Clear() {
  Values.clear();
  Names.clear();
}

CheckedPDU_Service::CheckedPDU_Service(const char* fileName) {
  // A file that cannot be read leaves the engine accepting like a plain one.
  LoadAcceptanceFile(fileName);
}

CheckedPDU_Service::~CheckedPDU_Service() { ClearAcceptance(); }

void CheckedPDU_Service::ClearAcceptance() {
  AbstractSyntaxEntries.Clear();
  TransferSyntaxEntries.Clear();
  ApplicationContextEntries.Clear();
  RemoteTitleEntries.Clear();
  LocalTitleEntries.Clear();
}

AcceptanceList* CheckedPDU_Service::ListForKeyword(const std::string& keyword) {
  const char* k = keyword.c_str();
  if (strcasecmp(k, "RemoteAE") == 0) return &RemoteTitleEntries;
  if (strcasecmp(k, "LocalAE") == 0) return &LocalTitleEntries;
  if (strcasecmp(k, "sop") == 0 || strcasecmp(k, "abstract") == 0) return &AbstractSyntaxEntries;
  if (strcasecmp(k, "transfer") == 0) return &TransferSyntaxEntries;
  if (strcasecmp(k, "Application") == 0) return &ApplicationContextEntries;
  return nullptr;
}

void CheckedPDU_Service::TakeLine(const char* line) {
  if (line[0] == '#') return;
  std::string name, value, keyword;
  const char* p = NextWord(line, false, name);
  p = NextWord(p, false, value);
  NextWord(p, true, keyword);
  if (keyword.empty()) return;
  // A word that does not fit the 63 characters an entry holds refuses the whole line:
  // keeping part of it would admit or refuse something the file never named.
  if (name.size() > kMaxWord || value.size() > kMaxWord || keyword.size() > kMaxWord) return;
  if (AcceptanceList* list = ListForKeyword(keyword)) list->Add(name, value);
}

int CheckedPDU_Service::LoadAcceptanceFile(const char* fileName) {
  ClearAcceptance();
  if (!fileName) return 0;
  std::FILE* file = std::fopen(fileName, "r");
  if (!file) return 0;
  // One pass: the lists grow with what is read, so a file changing meanwhile cannot
  // outrun them. A last line without a line feed counts like any other.
  char line[kMaxLine + 1];
  while (std::fgets(line, sizeof line, file)) TakeLine(line);
  bool readError = std::ferror(file) != 0;
  std::fclose(file);
  if (readError) {
    ClearAcceptance();
    return 0;
  }
  return 1;
}

int CheckedPDU_Service::AcceptCallingAE(const char* title) { return Check(RemoteTitleEntries, CutTitle(title)); }

int CheckedPDU_Service::AcceptCalledAE(const char* title) { return Check(LocalTitleEntries, CutTitle(title)); }

int CheckedPDU_Service::AcceptApplicationContext(ApplicationContext& item) {
  return Check(ApplicationContextEntries, item.Value.Chars());
}

int CheckedPDU_Service::AcceptAbstractSyntax(AbstractSyntax& item) {
  return Check(AbstractSyntaxEntries, item.Value.Chars());
}

int CheckedPDU_Service::AcceptTransferSyntax(TransferSyntax& item) {
  if (TransferSyntaxEntries.Count() == 0) {
    item.Accepted = 1;
    return 1;
  }
  const std::string proposed = item.Value.Chars();
  for (uint32_t i = 0; i < TransferSyntaxEntries.Count(); ++i) {
    const std::string& value = TransferSyntaxEntries.Value(i);
    // The filled text goes out as it is: a '%' sent by the peer is no conversion.
    char text[sizeof kTestingTransfer + 2 * (size_t{kMaxWord} + 1) + 16];
    std::snprintf(text, sizeof text, kTestingTransfer, proposed.c_str(), static_cast<int>(i), value.c_str());
    ReportError(3, Verbatim(text).c_str(), 0);
    if (value == proposed) {
      item.Accepted = 1;
      return 1;
    }
  }
  return 0;
}

int CheckedPDU_Service::PossibleTransferSyntaxCount() { return static_cast<int>(TransferSyntaxEntries.Count()); }
