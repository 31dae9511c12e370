/*
 * Checks the text that the codes of an association reject, an abort, a presentation context result
 * and a PDU type are turned into. Tables pair codes with expected words, and codes outside the
 * known ranges are included so that the fallback words stay fixed too. Reject and abort texts end
 * with the raw numbers, so codes that share the same words can still be told apart.
 */
#include "ul/AssociationWords.h"

#include <gtest/gtest.h>

namespace {

struct RejectCase {
  uint8_t Result, Source, Reason;
  const char* Words;
};

// The words for a reason depend on the source as well: reason 2 is an unsupported application
// context name from source 1, an unsupported protocol version from source 2 and an exceeded local
// limit from source 3.
TEST(AssociationWords, RejectsNameResultReasonAndSource) {
  const RejectCase cases[] = {
      {1, 1, 1, "rejected (permanent): no reason given (service user; 1/1/1)"},
      {1, 1, 2, "rejected (permanent): application context name not supported (service user; 1/1/2)"},
      {1, 1, 3, "rejected (permanent): calling AE title not recognised (service user; 1/1/3)"},
      {1, 1, 7, "rejected (permanent): called AE title not recognised (service user; 1/1/7)"},
      {1, 1, 5, "rejected (permanent): reserved reason (service user; 1/1/5)"},
      {2, 2, 2, "rejected (transient): protocol version not supported (service provider (ACSE); 2/2/2)"},
      {2, 3, 1, "rejected (transient): temporary congestion (service provider (presentation); 2/3/1)"},
      {2, 3, 2, "rejected (transient): local limit exceeded (service provider (presentation); 2/3/2)"},
      // What a hostile peer may send still reads as words, with its numbers.
      {9, 9, 9, "rejected (unknown result): unknown reason (unknown source; 9/9/9)"},
  };
  for (const RejectCase& c : cases) EXPECT_EQ(RejectWords(c.Result, c.Source, c.Reason), c.Words);
}

TEST(AssociationWords, AbortsNameSourceAndReason) {
  // Source 0 gets no reason words, while an unknown source such as 3 still does.
  const struct {
    uint8_t Source, Reason;
    const char* Words;
  } cases[] = {
      {0, 0, "aborted by the service user (0/0)"},
      {2, 0, "aborted by the service provider: reason not specified (2/0)"},
      {2, 1, "aborted by the service provider: unrecognised PDU (2/1)"},
      {2, 2, "aborted by the service provider: unexpected PDU (2/2)"},
      {2, 4, "aborted by the service provider: unrecognised PDU parameter (2/4)"},
      {2, 5, "aborted by the service provider: unexpected PDU parameter (2/5)"},
      {2, 6, "aborted by the service provider: invalid PDU parameter value (2/6)"},
      {2, 3, "aborted by the service provider: reserved reason (2/3)"},
      {3, 1, "aborted by an unknown source: unrecognised PDU (3/1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(AbortWords(c.Source, c.Reason), c.Words);
}

TEST(AssociationWords, ContextResultsAndPDUTypes) {
  EXPECT_STREQ(ContextResultWords(0), "accepted");
  EXPECT_STREQ(ContextResultWords(1), "user rejection");
  EXPECT_STREQ(ContextResultWords(2), "no reason (provider rejection)");
  EXPECT_STREQ(ContextResultWords(3), "abstract syntax not supported");
  EXPECT_STREQ(ContextResultWords(4), "transfer syntaxes not supported");
  EXPECT_STREQ(ContextResultWords(5), "unknown result");
  // The index is the type byte; 0 and 8 sit just outside the named range 1 to 7.
  const char* const names[] = {"unknown PDU",  "A-ASSOCIATE-RQ", "A-ASSOCIATE-AC", "A-ASSOCIATE-RJ", "P-DATA-TF",
                               "A-RELEASE-RQ", "A-RELEASE-RP",   "A-ABORT",        "unknown PDU"};
  // A uint8_t would be streamed as a character, so the cast makes a failure show the number.
  for (uint8_t type = 0; type < 9; ++type) EXPECT_STREQ(PDUTypeName(type), names[type]) << int(type);
}

}  // namespace
