// The requesting set-up every client mode shares and the reject line they print.

#include "tool/ToolEngine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tool/ToolTestSupport.h"

namespace {

std::vector<std::string> Proposed(const ToolEngine& engine) {
  std::vector<std::string> uids;
  for (uint32_t i = 0; i < engine.AbstractSyntaxes.Count(); ++i)
    uids.push_back(engine.AbstractSyntaxes[i].Value.Chars());
  return uids;
}

TEST(ToolEngine, PrepareRequestSetsTitlesContextAndExactlyTheGivenSyntaxes) {
  ToolEngine engine;
  engine.PrepareRequest("OLD", "OLDER", {UID("1.2.3")});
  // A second preparation (the gateway's on a new relay) forgets the first proposal.
  engine.PrepareRequest("CALLER", "A_TITLE_OF_20_CHARS",
                        {UID("1.2.840.10008.5.1.4.1.2.2.2"), UID("1.2.840.10008.1.1"), UID("1.2.840.10008.1.1")});
  EXPECT_EQ(std::string(engine.AAssociateRQ::CallingApTitle), "CALLER          ");
  EXPECT_EQ(std::string(engine.AAssociateRQ::CalledApTitle), "A_TITLE_OF_20_CH");
  EXPECT_STREQ(engine.AAssociateRQ::AppContext.Value.Chars(), "1.2.840.10008.3.1.1.1");
  EXPECT_EQ(Proposed(engine), (std::vector<std::string>{"1.2.840.10008.5.1.4.1.2.2.2", "1.2.840.10008.1.1"}));

  engine.PrepareRequest("CALLER", "CALLED", {});
  EXPECT_TRUE(Proposed(engine).empty());
}

// Servers that keep what they receive take every syntax of the table, the others
// implicit VR little endian alone; a syntax the table lacks (deflate) never.
TEST(ToolEngine, AcceptsEveryKnownSyntaxOnlyWhenAsked) {
  struct Row {
    const char* uid;
    int plain, every;
  };
  // clang-format off
  const Row rows[] = {
    {"1.2.840.10008.1.2", 1, 1},      {"1.2.840.10008.1.2.1", 0, 1},    {"1.2.840.10008.1.2.2", 0, 1},
    {"1.2.840.10008.1.2.4.90", 0, 1}, {"1.2.840.10008.1.2.4.91", 0, 1}, {"1.2.840.10008.1.2.5", 0, 1},
    {"1.2.840.10008.1.2.1.99", 0, 0}, {"1.2.840.10008.1.2.4.100", 0, 0}, {"1.2.3", 0, 0},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uid);
    for (bool every : {false, true}) {
      ToolEngine engine;
      engine.AcceptEveryKnownSyntax = every;
      TransferSyntax item(row.uid);
      int want = every ? row.every : row.plain;
      EXPECT_EQ(engine.AcceptTransferSyntax(item), want);
      EXPECT_EQ(item.Accepted, want);
    }
  }
}

TEST(ToolEngine, PrintRejectShowsResultSourceAndReason) {
  ToolEngine engine;
  engine.AAssociateRJ::Result = 2;
  engine.AAssociateRJ::Source = 1;
  engine.AAssociateRJ::Reason = 7;
  EXPECT_EQ(Stderr([&] { engine.PrintReject(); }), "AAssociateRJ: 2, 1, 7\n");
}

}  // namespace
