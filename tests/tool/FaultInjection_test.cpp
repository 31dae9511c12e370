// The settings of -n: and the decisions they make, association by association and
// message by message.
#include "tool/FaultInjection.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FaultSettings, ParsesEverySetting) {
  FaultSettings s;
  std::string error;
  ASSERT_TRUE(ParseFaultSettings(
      "status=0xA700,delay=250,delay-accept=40,reject=2/3/1,abort=data,close=release,slow=2000000,every=3,after=2", s,
      error));
  EXPECT_TRUE(s.Given);
  EXPECT_EQ(s.Status, 0xA700);
  EXPECT_EQ(s.DelayMs, 250u);
  EXPECT_EQ(s.DelayAcceptMs, 40u);
  EXPECT_TRUE(s.Reject);
  EXPECT_EQ(s.RejectResult, 2);
  EXPECT_EQ(s.RejectSource, 3);
  EXPECT_EQ(s.RejectReason, 1);
  EXPECT_EQ(s.Abort, FaultPoint::kData);
  EXPECT_EQ(s.Close, FaultPoint::kRelease);
  EXPECT_EQ(s.BytesPerSecond, 2000000u);
  EXPECT_EQ(s.Every, 3u);
  EXPECT_EQ(s.After, 2u);
}

TEST(FaultSettings, RefusesWhatItDoesNotUnderstand) {
  const char* const bad[] = {
      "",
      "status",
      "status=B000",
      "status=0x",
      "status=0x10000",
      "status=0xG0",
      "delay=-1",
      "delay=1.5",
      "reject=1/1",
      "reject=1/1/x",
      "reject=256/1/1",
      "abort=later",
      "close=",
      "slow=0",
      "every=0",
      "after=",
      "colour=red",
      "status=0xB000,",
      ",delay=10",
      "delay=10,,x",
      "slow=99999999999999999999999",
  };
  for (const char* text : bad) {
    FaultSettings s;
    s.DelayMs = 7;
    std::string error;
    EXPECT_FALSE(ParseFaultSettings(text, s, error)) << text;
    EXPECT_NE(error.find("-n: setting not understood"), std::string::npos) << text;
    // A refused line leaves the settings as they were.
    EXPECT_FALSE(s.Given) << text;
    EXPECT_EQ(s.DelayMs, 7u) << text;
  }
}

TEST(FaultStatus, WarningsAreNoFailures) {
  struct Case {
    uint16_t Status;
    bool Failure;
  };
  const Case cases[] = {
      {0x0000, false}, {0x0001, false}, {0xB000, false}, {0xB007, false}, {0xFF00, false}, {0xFF01, false},
      {0xFE00, false}, {0xA700, true},  {0xA900, true},  {0xC000, true},  {0x0122, true},  {0x0211, true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsFailureStatus(c.Status), c.Failure) << std::hex << c.Status;
}

// Runs one association through an injector under `text`: its reject, whether each of
// `messages` requests gets the injected status, and the cut at response.
struct Outcome {
  bool Rejected;
  std::string Statuses;  // one letter per message: I injected, O its own
};

Outcome RunAssociation(int messages) {
  FaultInjector injector;
  injector.Enable();
  Outcome outcome{false, ""};
  uint8_t result, source, reason;
  outcome.Rejected = injector.AtRequest(result, source, reason);
  for (int i = 0; i < messages; ++i) {
    injector.MessageArrived();
    uint16_t status = 0;
    injector.AtResponse(status, true);
    outcome.Statuses += status == 0x0000 ? 'O' : 'I';
  }
  return outcome;
}

TEST(FaultInjector, EveryAndAfterCountAcrossAssociations) {
  std::string error;
  ASSERT_TRUE(ParseFaultSettings("status=0xB000,every=2", InjectedFaults, error));
  // Messages are numbered across associations: every second one, wherever it falls.
  std::string all;
  for (int i = 0; i < 3; ++i) all += RunAssociation(2).Statuses + "|";
  // Earlier tests of this process may have counted messages already; the pattern
  // alternates whatever the start.
  for (size_t i = 0; i + 3 < all.size(); ++i) {
    if (all[i] != '|' && all[i + 1] != '|') {
      EXPECT_NE(all[i], all[i + 1]) << all;
    }
  }

  ASSERT_TRUE(ParseFaultSettings("reject=1/1/3", InjectedFaults, error));
  EXPECT_TRUE(RunAssociation(0).Rejected);
  InjectedFaults = FaultSettings();
  Outcome none = RunAssociation(2);
  EXPECT_FALSE(none.Rejected);
  EXPECT_EQ(none.Statuses, "OO");
}

TEST(FaultInjector, AbortAndCloseAtTheirPointOnly) {
  std::string error;
  ASSERT_TRUE(ParseFaultSettings("abort=response,close=accept", InjectedFaults, error));
  FaultInjector injector;
  injector.Enable();
  uint8_t result, source, reason;
  EXPECT_FALSE(injector.AtRequest(result, source, reason));
  EXPECT_EQ(injector.AtAccept(), FaultAction::kClose);
  injector.MessageArrived();
  EXPECT_EQ(injector.AtData(), FaultAction::kNone);
  uint16_t status = 0;
  EXPECT_EQ(injector.AtResponse(status, true), FaultAction::kAbort);
  EXPECT_EQ(injector.AtRelease(), FaultAction::kNone);
  InjectedFaults = FaultSettings();
}

TEST(FaultInjector, FailureStatusRefusesTheObjectWarningKeepsIt) {
  std::string error;
  for (const char* text : {"status=0xA700", "status=0xB000"}) {
    ASSERT_TRUE(ParseFaultSettings(text, InjectedFaults, error));
    FaultInjector injector;
    injector.Enable();
    injector.MessageArrived();
    EXPECT_EQ(injector.FailsMessage(), std::string(text) == "status=0xA700") << text;
  }
  InjectedFaults = FaultSettings();
}

}  // namespace
