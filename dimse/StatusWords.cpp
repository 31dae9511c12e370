/*
 * Turns DIMSE numbers into log text by looking them up in three constant tables, with a fallback
 * text for a number or UID that has no row. Statuses are found by a scan in which row order
 * decides, commands by their request number with the response bit taken off. SOP classes are found
 * by binary search, so that table has to stay sorted. The functions keep no state between calls.
 */
#include "dimse/StatusWords.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "dimse/CommandSet.h"

namespace {

// Both ends belong to the range; a row for a single status has First equal to Last.
struct StatusWord {
  uint16_t First;  // the range of statuses sharing a meaning
  uint16_t Last;
  const char* Text;
};

// Exact values first, then the ranges they narrow; the first row that holds a status
// names it.
const StatusWord kStatusWords[] = {
    {0x0000, 0x0000, "success"},
    {0xFF00, 0xFF00, "pending"},
    {0xFF01, 0xFF01, "pending (optional keys not supported)"},
    {0xFE00, 0xFE00, "cancel"},
    {0x0001, 0x0001, "warning: requested optional attributes not supported"},
    {0x0107, 0x0107, "warning: attribute list error"},
    {0x0116, 0x0116, "warning: attribute value out of range"},
    {0xB000, 0xB000, "warning: coercion of data elements or sub-operations failed"},
    {0xB006, 0xB006, "warning: elements discarded"},
    {0xB007, 0xB007, "warning: data set does not match SOP class"},
    {0x0105, 0x0105, "failure: no such attribute"},
    {0x0106, 0x0106, "failure: invalid attribute value"},
    {0x0110, 0x0110, "failure: processing failure"},
    {0x0111, 0x0111, "failure: duplicate SOP instance"},
    {0x0112, 0x0112, "failure: no such SOP instance"},
    {0x0113, 0x0113, "failure: no such event type"},
    {0x0114, 0x0114, "failure: no such argument"},
    {0x0115, 0x0115, "failure: invalid argument value"},
    {0x0117, 0x0117, "failure: invalid SOP instance"},
    {0x0118, 0x0118, "failure: no such SOP class"},
    {0x0119, 0x0119, "failure: class-instance conflict"},
    {0x0120, 0x0120, "failure: missing attribute"},
    {0x0121, 0x0121, "failure: missing attribute value"},
    {0x0122, 0x0122, "failure: SOP class not supported"},
    {0x0123, 0x0123, "failure: no such action"},
    {0x0124, 0x0124, "failure: not authorised"},
    {0x0210, 0x0210, "failure: duplicate invocation"},
    {0x0211, 0x0211, "failure: unrecognised operation"},
    {0x0212, 0x0212, "failure: mistyped argument"},
    {0x0213, 0x0213, "failure: resource limitation"},
    {0xA700, 0xA7FF, "failure: out of resources"},
    {0xA801, 0xA801, "failure: move destination unknown"},
    {0xA900, 0xA9FF, "failure: identifier does not match SOP class"},
    {0xC000, 0xCFFF, "failure: cannot understand"},
    {0xB000, 0xBFFF, "warning"},
    {0xA000, 0xAFFF, "failure"},
    {0x0100, 0x02FF, "failure"},
};

// Field is the request's number; CommandName derives the response from the same row.
struct CommandWord {
  uint16_t Field;
  const char* Text;
};

const CommandWord kCommandWords[] = {
    {Command::kCStoreRQ, "C-STORE"},   {Command::kCGetRQ, "C-GET"},       {Command::kCFindRQ, "C-FIND"},
    {Command::kCMoveRQ, "C-MOVE"},     {Command::kCEchoRQ, "C-ECHO"},     {Command::kNEventReportRQ, "N-EVENT-REPORT"},
    {Command::kNGetRQ, "N-GET"},       {Command::kNSetRQ, "N-SET"},       {Command::kNActionRQ, "N-ACTION"},
    {Command::kNCreateRQ, "N-CREATE"}, {Command::kNDeleteRQ, "N-DELETE"}, {Command::kCCancelRQ, "C-CANCEL"},
};

struct ClassName {
  const char* Uid;
  const char* Name;
};

// The rows must ascend by Uid in strcmp order, since SOPClassName searches by halving. That is
// text order, not numeric: a UID ending in ".1.10" comes before one ending in ".1.2". A row out of
// place can make a listed class come back as its bare UID.
const ClassName kClassNames[] = {
#include "dimse/SOPClassNames.inc"
};

}  // namespace

const char* StatusMeaning(uint16_t status) {
  // 0xB007 stops at its own row, while 0xB123 falls through to the range 0xB000 to 0xBFFF and
  // gives "warning". 0x0107 is a warning only because its row comes before the failure range
  // 0x0100 to 0x02FF.
  for (const StatusWord& w : kStatusWords)
    if (status >= w.First && status <= w.Last) return w.Text;
  // Reached by 0x0300, for example, which lies just past the last failure range.
  return "unknown status";
}

std::string StatusWords(uint16_t status) {
  char number[8];
  snprintf(number, sizeof number, "%04X", status);
  return std::string(StatusMeaning(status)) + " (" + number + ")";
}

std::string CommandName(uint16_t field) {
  // The response 0x8001 becomes 0x0001 here and finds the C-STORE row; the suffix is then chosen
  // from the untouched field.
  uint16_t request = field & static_cast<uint16_t>(~Command::kResponseBit);
  for (const CommandWord& w : kCommandWords)
    if (w.Field == request) return std::string(w.Text) + ((field & Command::kResponseBit) ? "-RSP" : "-RQ");
  char text[24];
  // Prints the field as received, response bit included.
  snprintf(text, sizeof text, "command 0x%04X", field);
  return text;
}

std::string SOPClassName(const UID& uid) {
  std::string text(uid.Chars(), uid.CharCount());
  // A value padded to even length may carry a trailing NUL or space.
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
  auto row = std::lower_bound(std::begin(kClassNames), std::end(kClassNames), text,
                              [](const ClassName& c, const std::string& t) { return strcmp(c.Uid, t.c_str()) < 0; });
  // The search yields the first row not below the text, which may be the next larger UID or the
  // end of the table, so equality is still tested.
  if (row != std::end(kClassNames) && text == row->Uid) return row->Name;
  return text;
}
