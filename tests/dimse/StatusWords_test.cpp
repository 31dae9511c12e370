/*
 * Checks the readable texts made from DIMSE numbers and identifiers. Status words join a meaning
 * with the number in hex, command names give the DICOM service name, and class names come from a
 * UID lookup. The three share one rule: a value with no known name still gives a text that shows
 * the value itself, so a log line never loses it.
 */
#include "dimse/StatusWords.h"

#include <gtest/gtest.h>

#include "dimse/CommandSet.h"

namespace {

// Codes with a meaning of their own sit beside codes named by their group: 0xB006 has its own
// words, while 0xB123 is just a warning. 0xA700, 0xA701 and 0xA7FF share one meaning and differ
// only in the number.
TEST(StatusWords, StatusesInWordsAndNumber) {
  const struct {
    uint16_t Status;
    const char* Words;
  } cases[] = {
      {0x0000, "success (0000)"},
      {0xFF00, "pending (FF00)"},
      {0xFF01, "pending (optional keys not supported) (FF01)"},
      {0xFE00, "cancel (FE00)"},
      {0xB000, "warning: coercion of data elements or sub-operations failed (B000)"},
      {0xB006, "warning: elements discarded (B006)"},
      {0xB007, "warning: data set does not match SOP class (B007)"},
      {0xB123, "warning (B123)"},
      {0xA700, "failure: out of resources (A700)"},
      {0xA701, "failure: out of resources (A701)"},
      {0xA7FF, "failure: out of resources (A7FF)"},
      {0xA801, "failure: move destination unknown (A801)"},
      {0xA900, "failure: identifier does not match SOP class (A900)"},
      {0xAB00, "failure (AB00)"},
      {0xC000, "failure: cannot understand (C000)"},
      {0xCFFF, "failure: cannot understand (CFFF)"},
      {0x0110, "failure: processing failure (0110)"},
      {0x0111, "failure: duplicate SOP instance (0111)"},
      {0x0122, "failure: SOP class not supported (0122)"},
      {0x0211, "failure: unrecognised operation (0211)"},
      {0x0001, "warning: requested optional attributes not supported (0001)"},
      {0x0300, "unknown status (0300)"},
      {0xD000, "unknown status (D000)"},
  };
  // The hex manipulator affects only the failure message, so a failing status reads as in the
  // table.
  for (const auto& c : cases) EXPECT_EQ(StatusWords(c.Status), c.Words) << std::hex << c.Status;
}

TEST(StatusWords, CommandNames) {
  EXPECT_EQ(CommandName(Command::kCStoreRQ), "C-STORE-RQ");
  EXPECT_EQ(CommandName(Command::kCStoreRSP), "C-STORE-RSP");
  EXPECT_EQ(CommandName(Command::kCGetRSP), "C-GET-RSP");
  EXPECT_EQ(CommandName(Command::kNDeleteRQ), "N-DELETE-RQ");
  // An unknown command field is shown as four hex digits.
  EXPECT_EQ(CommandName(0x0042), "command 0x0042");
}

TEST(StatusWords, SOPClassNamesFromTheTable) {
  const struct {
    const char* Uid;
    const char* Name;
  } cases[] = {
      {"1.2.840.10008.1.1", "Verification SOP Class"},
      {"1.2.840.10008.5.1.4.1.1.2", "CT Image Storage"},
      {"1.2.840.10008.5.1.4.1.1.7", "Secondary Capture Image Storage"},
      {"1.2.840.10008.5.1.4.1.2.2.1", "Study Root Query/Retrieve Information Model - FIND"},
      {"1.2.840.10008.5.1.4.1.2.1.3", "Patient Root Query/Retrieve Information Model - GET"},
      // A value padded to even length is found; unknown UIDs read as themselves.
      {"1.2.840.10008.1.1 ", "Verification SOP Class"},
      {"1.2.3.4", "1.2.3.4"},
      {"1.2.840.10008.1.2", "1.2.840.10008.1.2"},
  };
  // The padded row has 18 characters, the last a space that must be ignored in the lookup.
  for (const auto& c : cases) EXPECT_EQ(SOPClassName(UID(c.Uid)), c.Name) << c.Uid;
}

}  // namespace
