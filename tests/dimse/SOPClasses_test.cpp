// The fixed SOP class UIDs: what each handler and filler gives.
#include <gtest/gtest.h>

#include <string>

#include "dimse/SOPClasses.h"
#include "dimse/Storage.h"
#include "dimse/Verification.h"

namespace {

// Each table row pairs an object or function with the exact text it must write into a UID. The
// answer 1 is checked as well as the text, so a filler that writes the UID but reports 0 still
// fails.
TEST(SOPClasses, HandlersAndFillersGiveTheFixedTexts) {
  CRStorage cr;
  CTStorage ct;
  USMultiframeStorage usmf;
  MRStorage mr;
  NMStorage nm;
  USStorage us;
  SCStorage sc;
  StandaloneOverlayStorage overlay;
  StandaloneCurveStorage curve;
  StandaloneModalityLUTStorage modalityLUT;
  StandaloneVOILUTStorage voiLUT;
  // These two classes lie under the root 1.2.840.113619, while the other rows share the DICOM root
  // 1.2.840.10008.
  PrivateStorage113619_4_2 private2;
  PrivateStorage113619_4_3 private3;
  // clang-format off
  const struct { StandardStorage* handler; const char* text; } storage[] = {
    {&cr,          "1.2.840.10008.5.1.4.1.1.1"},
    {&ct,          "1.2.840.10008.5.1.4.1.1.2"},
    {&usmf,        "1.2.840.10008.5.1.4.1.1.3"},
    {&mr,          "1.2.840.10008.5.1.4.1.1.4"},
    {&nm,          "1.2.840.10008.5.1.4.1.1.5"},
    {&us,          "1.2.840.10008.5.1.4.1.1.6"},
    {&sc,          "1.2.840.10008.5.1.4.1.1.7"},
    {&overlay,     "1.2.840.10008.5.1.4.1.1.8"},
    {&curve,       "1.2.840.10008.5.1.4.1.1.9"},
    {&modalityLUT, "1.2.840.10008.5.1.4.1.1.10"},
    {&voiLUT,      "1.2.840.10008.5.1.4.1.1.11"},
    {&private2,    "1.2.840.113619.4.2"},
    {&private3,    "1.2.840.113619.4.3"},
  };
  // Plain function pointers are enough here, since these UIDs come from free functions that need
  // no handler object.
  const struct { int (*fill)(UID&); const char* text; } others[] = {
    {FillVerificationUID,         "1.2.840.10008.1.1"},
    {FillPatientRootFindUID,      "1.2.840.10008.5.1.4.1.2.1.1"},
    {FillPatientRootMoveUID,      "1.2.840.10008.5.1.4.1.2.1.2"},
    {FillStudyRootFindUID,        "1.2.840.10008.5.1.4.1.2.2.1"},
    {FillStudyRootMoveUID,        "1.2.840.10008.5.1.4.1.2.2.2"},
    {FillPatientStudyOnlyFindUID, "1.2.840.10008.5.1.4.1.2.3.1"},
    {FillPatientStudyOnlyMoveUID, "1.2.840.10008.5.1.4.1.2.3.2"},
    {FillModalityWorklistFindUID, "1.2.840.10008.5.1.4.31"},
  };
  // clang-format on
  for (const auto& row : storage) {
    SCOPED_TRACE(row.text);
    UID asRequest, asResponse;
    // A storage handler serves both as request and as response, so its UID is asked for through
    // each base. If the two differed, a reply would name another class than the request it
    // answers.
    EXPECT_EQ(static_cast<CStoreRQ*>(row.handler)->FillSOPClassUID(asRequest), 1);
    EXPECT_EQ(static_cast<CStoreRSP*>(row.handler)->FillSOPClassUID(asResponse), 1);
    EXPECT_STREQ(asRequest.Chars(), row.text);
    // Length counts the characters alone, without terminator or padding:
    // 1.2.840.10008.5.1.4.1.1.10 gives 26.
    EXPECT_EQ(asRequest.Length, std::string(row.text).size());
    EXPECT_EQ(asResponse, asRequest);
  }
  for (const auto& row : others) {
    UID uid;
    EXPECT_EQ(row.fill(uid), 1);
    EXPECT_STREQ(uid.Chars(), row.text);
  }
  Verification verification;
  UID uid;
  // The response base must give the same text as FillVerificationUID in the table above.
  EXPECT_EQ(static_cast<CEchoRSP&>(verification).FillSOPClassUID(uid), 1);
  EXPECT_STREQ(uid.Chars(), "1.2.840.10008.1.1");
}

}  // namespace
