#pragma once
// An association engine whose acceptance policy comes from a plain-text acceptance file
// named at construction. Everything but the five acceptance checks is the plain engine's.
//
// File format: one entry per line, "name value keyword"; the keyword (any case) is one
// of RemoteAE, LocalAE, Application, abstract, sop, transfer ("abstract" and "sop" fill
// the same list). Lines starting with '#' are comments; lines with fewer than three
// words, another keyword, or one of the three words longer than kMaxWord characters are
// ignored. A list with no entries accepts everything; values compare case-sensitively.

#include <cstdint>
#include <string>
#include <vector>

#include "ul/PDU_Service.h"
#include "ul/UIDItems.h"

// The entries of one keyword, in file order. Only the values are checked; the names are
// kept for the application.
class AcceptanceList {
 public:
  uint32_t Count() const { return static_cast<uint32_t>(Values.size()); }
  const std::string& Value(uint32_t i) const { return Values[i]; }
  const std::string& Name(uint32_t i) const { return Names[i]; }
  void Add(const std::string& name, const std::string& value);
  // Whether `text` equals one of the values exactly.
  bool Contains(const std::string& text) const;
  void Clear();

 private:
  std::vector<std::string> Values;
  std::vector<std::string> Names;
};

class CheckedPDU_Service : public PDU_Service {
 public:
  // Longest word of the acceptance file; a line with a longer one is ignored.
  static constexpr uint32_t kMaxWord = 63;
  // Longest line; a longer one is read as successive pieces of this many characters.
  static constexpr int kMaxLine = 254;

  // Loads `fileName`; none, or a file that cannot be read, leaves every list empty, so
  // the engine accepts everything.
  explicit CheckedPDU_Service(const char* fileName = nullptr);
  ~CheckedPDU_Service() override;

  // Replaces the lists by those of `fileName`, read in one pass. 1 when the file was
  // read; 0 (every list empty) when it could not be opened or read.
  int LoadAcceptanceFile(const char* fileName);
  // Empties the five lists.
  void ClearAcceptance();

  // The title (16 bytes at most) cut at its first space, tab or line feed, against the
  // "RemoteAE" or "LocalAE" values.
  int AcceptCallingAE(const char* title) override;
  int AcceptCalledAE(const char* title) override;
  int AcceptApplicationContext(ApplicationContext& item) override;
  int AcceptAbstractSyntax(AbstractSyntax& item) override;
  // Reports each comparison ("Testing transfer: ..." at level 3) until a value matches;
  // the matching syntax is marked accepted.
  int AcceptTransferSyntax(TransferSyntax& item) override;
  // The number of "transfer" entries.
  int PossibleTransferSyntaxCount() override;

  const AcceptanceList& AbstractSyntaxList() const { return AbstractSyntaxEntries; }
  const AcceptanceList& TransferSyntaxList() const { return TransferSyntaxEntries; }
  const AcceptanceList& ApplicationContextList() const { return ApplicationContextEntries; }
  const AcceptanceList& RemoteTitleList() const { return RemoteTitleEntries; }
  const AcceptanceList& LocalTitleList() const { return LocalTitleEntries; }

 private:
  // The list a keyword fills; none for an unknown keyword.
  AcceptanceList* ListForKeyword(const std::string& keyword);
  // Takes one line of the file (its line feed, if any, included).
  void TakeLine(const char* line);

  AcceptanceList AbstractSyntaxEntries;
  AcceptanceList TransferSyntaxEntries;
  AcceptanceList ApplicationContextEntries;
  AcceptanceList RemoteTitleEntries;
  AcceptanceList LocalTitleEntries;
};
