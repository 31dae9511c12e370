// The association dumps: a filled request (in full and brief) and an answer, as the exact
// text they print.

#include "tool/AssociationDump.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/tool/ToolTestSupport.h"

namespace {

// 64 characters: the dumps show the first 63.
const char kLongUID[] = "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.2";
// sizeof counts the ending zero, so 65 means 64 characters of text. The 63 that the dumps show end
// with the dot after 24, which is why the expected lines below end in a dot.
static_assert(sizeof kLongUID == 65, "a UID of the longest kind");

// Fills a context through the class's own setters, in the order the syntaxes are listed, which is
// the order the dump must print them. An empty list gives a context without any transfer syntax.
PresentationContext Proposed(uint8_t id, const char* abstractSyntax, std::initializer_list<const char*> syntaxes) {
  PresentationContext context;
  context.PresentationContextID = id;
  context.SetAbstractSyntax(UID(abstractSyntax));
  for (const char* ts : syntaxes) context.AddTransferSyntax(UID(ts));
  return context;
}

// The result goes into the context but not into the expected text, so an accepted and a refused
// context print alike.
PresentationContextAccept Answered(uint8_t id, uint8_t result, const char* transferSyntax) {
  PresentationContextAccept context;
  context.PresentationContextID = id;
  context.Result = result;
  context.TrnSyntax.Set(transferSyntax);
  return context;
}

class AssociationDumpTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so a test gets both PDUs freshly filled.
  void SetUp() override {
    request.SetCallingAE("ECHOSCU");
    request.SetCalledAE("A_TITLE_OF_20_CHARS");  // cut to 16 stored bytes
    request.AppContext.Set("1.2.840.10008.3.1.1.1");
    request.AddPresentationContext(Proposed(1, "1.2.840.10008.1.1", {"1.2.840.10008.1.2"}));
    request.AddPresentationContext(
        Proposed(3, "1.2.840.10008.5.1.4.1.1.2", {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2", kLongUID}));
    // With no transfer syntax the dump must print the context's own line and nothing under it. The
    // long UID here checks the cut to 63 characters for an abstract syntax as well.
    request.AddPresentationContext(Proposed(5, kLongUID, {}));

    answer.SetCallingAE("ECHOSCU");
    answer.SetCalledAE("ARCHIVE");
    answer.AppContext.Set("1.2.840.10008.3.1.1.1");
    answer.AddPresentationContextAccept(Answered(1, kContextAccepted, "1.2.840.10008.1.2"));
    answer.AddPresentationContextAccept(Answered(3, kContextAccepted, "1.2.840.10008.1.2.1"));
    // An ID above 127 shows that the byte is printed unsigned: 129, not a negative number. The
    // refused context still takes its place in the count and in the list.
    answer.AddPresentationContextAccept(Answered(129, kTransferSyntaxesNotSupported, kLongUID));
  }

  AAssociateRQ request;
  AAssociateAC answer;
};

// Shared by the full and the brief request dump, which differ only in the blank line before it and
// in the transfer syntax lines. Titles print with their padding: ECHOSCU is 7 characters and 9
// blanks.
const char kRequestHead[] =
    "\tCalling Application Title : \"ECHOSCU         \"\n"
    "\tCalled Application Title : \"A_TITLE_OF_20_CH\"\n"
    "\tApplication Context : \"1.2.840.10008.3.1.1.1\"\n"
    "\tNumber of Proposed Presentation Contexts: 3\n";

TEST_F(AssociationDumpTest, RequestListsContextsWithTheirTransferSyntaxes) {
  // The numbers after Presentation Context are positions from 0, not the IDs 1, 3 and 5.
  std::string expected =
      std::string("A-ASSOCIATE-RQ Packet Dump\n\n") + kRequestHead +
      "\tPresentation Context 0 \"1.2.840.10008.1.1\"\n"
      "\t\tTransfer Syntax: \"1.2.840.10008.1.2\"\n"
      "\tPresentation Context 1 \"1.2.840.10008.5.1.4.1.1.2\"\n"
      "\t\tTransfer Syntax: \"1.2.840.10008.1.2.1\"\n"
      "\t\tTransfer Syntax: \"1.2.840.10008.1.2\"\n"
      "\t\tTransfer Syntax: \"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.\"\n"
      "\tPresentation Context 2 \"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.\"\n";
  // The inner check covers the return value, the outer one the text captured while the dump ran.
  EXPECT_EQ(Stdout([&] { EXPECT_EQ(DumpAssociateRQ(request), 1); }), expected);
}

TEST_F(AssociationDumpTest, BriefRequestLeavesOutTransferSyntaxes) {
  // The title line is followed by one line end here, not two as in the full dump.
  std::string expected =
      std::string("A-ASSOCIATE-RQ Packet Dump\n") + kRequestHead +
      "\tPresentation Context 0 \"1.2.840.10008.1.1\"\n"
      "\tPresentation Context 1 \"1.2.840.10008.5.1.4.1.1.2\"\n"
      "\tPresentation Context 2 \"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.\"\n";
  EXPECT_EQ(Stdout([&] { EXPECT_EQ(DumpAssociateRQBrief(request), 1); }), expected);
}

TEST_F(AssociationDumpTest, AnswerListsEveryAnsweredContext) {
  // Unlike the request, an answer line shows both the position in brackets and the context's ID.
  const char expected[] =
      "A-ASSOCIATE-AC Packet Dump\n\n"
      "\tCalling Application Title : \"ECHOSCU         \"\n"
      "\tCalled Application Title : \"ARCHIVE         \"\n"
      "\tApplication Context : \"1.2.840.10008.3.1.1.1\"\n"
      "\tNumber of Accepted Presentation Contexts: 3\n"
      "\t[0] Presentation Context ID=1\n"
      "\t\tTransfer Syntax: \"1.2.840.10008.1.2\"\n"
      "\t[1] Presentation Context ID=3\n"
      "\t\tTransfer Syntax: \"1.2.840.10008.1.2.1\"\n"
      "\t[2] Presentation Context ID=129\n"
      "\t\tTransfer Syntax: \"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.\"\n";
  EXPECT_EQ(Stdout([&] { EXPECT_EQ(DumpAssociateAC(answer), 1); }), expected);
}

// Uses no fixture, because it needs PDUs on which no setter has been called.
TEST(AssociationDump, EmptyPDUsPrintTheirFrame) {
  AAssociateRQ request;
  AAssociateAC answer;
  // Titles as constructed (16 pad characters), no context name, no contexts.
  EXPECT_EQ(Stdout([&] { DumpAssociateRQ(request); }),
            "A-ASSOCIATE-RQ Packet Dump\n\n"
            "\tCalling Application Title : \"                \"\n"
            "\tCalled Application Title : \"                \"\n"
            "\tApplication Context : \"\"\n"
            "\tNumber of Proposed Presentation Contexts: 0\n");
  EXPECT_EQ(Stdout([&] { DumpAssociateAC(answer); }),
            "A-ASSOCIATE-AC Packet Dump\n\n"
            "\tCalling Application Title : \"                \"\n"
            "\tCalled Application Title : \"                \"\n"
            "\tApplication Context : \"\"\n"
            "\tNumber of Accepted Presentation Contexts: 0\n");
}

}  // namespace
