// The command sets every message class writes and recognises, driven between two real
// engines over the loopback interface.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/UniqueID.h"
#include "dimse/CEcho.h"
#include "dimse/CFind.h"
#include "dimse/CGet.h"
#include "dimse/CMove.h"
#include "dimse/CStore.h"
#include "dimse/CommandSet.h"
#include "dimse/NAction.h"
#include "dimse/NCreate.h"
#include "dimse/NDelete.h"
#include "dimse/NEventReport.h"
#include "dimse/NGet.h"
#include "dimse/NSet.h"
#include "dimse/Verification.h"
#include "tests/dimse/DimseTestSupport.h"
#include "ul/AAssociate.h"

namespace {

// The odd lengths of these class UIDs let the tests tell the writers' padding apart: the C-
// request writers put the bare 17 characters of this one into (0000,0002), while the N- writers
// add a NUL and make it 18.
const char kVerification[] = "1.2.840.10008.1.1";              // 17 characters
const char kSecondaryCapture[] = "1.2.840.10008.5.1.4.1.1.7";  // 25
const char kStudyRootFind[] = "1.2.840.10008.5.1.4.1.2.2.1";   // 27
const char kStudyRootMove[] = "1.2.840.10008.5.1.4.1.2.2.2";
const char kStudyRootGet[] = "1.2.840.10008.5.1.4.1.2.2.3";
const char kFilmSession[] = "1.2.840.10008.5.1.1.1";  // 21

// Every message class at once, speaking for one SOP class (none: FillSOPClassUID fails).
struct AllMessages final : CEchoRQ,
                           CEchoRSP,
                           CStoreRQ,
                           CStoreRSP,
                           CFindRQ,
                           CFindRSP,
                           CMoveRQ,
                           CMoveRSP,
                           CGetRQ,
                           CGetRSP,
                           NEventReportRQ,
                           NEventReportRSP,
                           NGetRQ,
                           NGetRSP,
                           NSetRQ,
                           NSetRSP,
                           NActionRQ,
                           NActionRSP,
                           NCreateRQ,
                           NCreateRSP,
                           NDeleteRQ,
                           NDeleteRSP {
  // An empty string leaves Class.Length at zero, which turns the object into one that has no SOP
  // class; the failure tests rely on that.
  explicit AllMessages(const char* uid) { Class.Assign(uid); }
  int FillSOPClassUID(UID& uid) override {
    // One override answers for every base that asks for the class. The UID is assigned in either
    // case, so a caller has to go by the return value: 0 means that there is no class, even though
    // the argument has been written.
    uid = Class;
    return Class.Length != 0;
  }
  UID Class;
};

// Builds the two value bytes of a 16-bit element, low byte first as command sets are encoded:
// U16(0x8030) gives the bytes 30 80. The string always has two characters, even when one or both
// are zero.
std::string U16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string Z(const char* text, size_t n) { return std::string(text, n); }

using Elements = std::vector<std::pair<uint16_t, std::string>>;  // group 0000, in tag order

// Compares position by position, so order is checked along with content. The expected lists name
// no (0000,0000), hence a group length among the built elements would fail the size check. That
// check is an ASSERT because the loop indexes both lists; it leaves only this helper, and the
// calling test goes on.
void ExpectElements(const EncodedMessage& built, const Elements& expected) {
  ASSERT_EQ(built.Elements.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(built.Elements[i].Group, 0x0000);
    EXPECT_EQ(built.Elements[i].Element, expected[i].first);
    EXPECT_EQ(built.Elements[i].Value, expected[i].second);
  }
}

// A command object holding `elements` of group 0000.
std::unique_ptr<DICOMCommandObject> Command(const Elements& elements) {
  // Binary values can go through TextElement as well, since U16 has already turned them into
  // bytes. Nothing is added to the list, so a test can leave out the class or the data set type
  // simply by not naming it.
  auto command = std::make_unique<DICOMCommandObject>();
  for (const auto& e : elements) command->Push(TextElement(0x0000, e.first, e.second));
  return command;
}

// Counts by popping and deleting, so the object is empty afterwards and a second call returns 0.
// Use it only as the last look at an object. Element number 0, the group length, is removed too
// but not counted.
int CountElements(DICOMObject& object) {
  int n = 0;
  while (VR* v = object.Pop()) {
    n += v->Element != 0;
    delete v;
  }
  return n;
}

// Gives every test its own associated pair, requestor and acceptor, with the six classes below
// proposed. A class outside that list has no presentation context, which is how the failure tests
// make a send impossible. When adding a case for another class, add the class here first.
class Messages : public AssociatedPair {
 protected:
  void SetUp() override {
    Associate({kVerification, kSecondaryCapture, kStudyRootFind, kStudyRootMove, kStudyRootGet, kFilmSession});
  }
};

// ---------------------------------------------------------------------------------------
// Request writers: the command as built, and the peer recognising it (and its data set).

struct RequestCase {
  // Shown by SCOPED_TRACE, so a failure inside the shared loop names its case.
  const char* name;
  const char* sopClass;
  // The lambdas call m.CEchoRQ::Write and the like with the base spelled out. AllMessages inherits
  // Write and Read from many bases, so an unqualified call would be ambiguous.
  std::function<int(AllMessages&, PDU_Service*)> write;
  Elements expected;  // Message ID 7 throughout
  // May be nullptr, as in the two N-GET-RQ cases; the loop then checks the received Message ID and
  // the data set but skips recognition.
  std::function<int(AllMessages&, DICOMCommandObject*)> recognise;
};

// The caller owns the result. Its one element, (0010,0010), doubles as the mark that the loops
// look for on the receiving side to prove that the data set itself arrived.
DICOMDataObject* Identifier() {
  DICOMDataObject* d = new DICOMDataObject;
  d->Push(TextElement(0x0010, 0x0010, "DOE*"));
  return d;
}

TEST_F(Messages, RequestWritersBuildTheirCommandSets) {
  // clang-format off
  const std::vector<RequestCase> cases = {
    {"C-ECHO-RQ", kVerification,
     [](AllMessages& m, PDU_Service* a) { return m.CEchoRQ::Write(a); },
     {{0x0002, kVerification},               // odd length stays odd
      {0x0100, U16(0x0030)},
      {0x0110, U16(7)},
      {0x0800, U16(0x0101)}},
     [](AllMessages& m, DICOMCommandObject* c) { return m.CEchoRQ::Read(c); }},
    {"C-STORE-RQ with Move Originator", kSecondaryCapture,
     [](AllMessages& m, PDU_Service* a) {
       // The image, like the originator element below, stays owned by the lambda, which passes
       // plain pointers and frees both once Write has returned.
       std::unique_ptr<DICOMDataObject> image(MakeImage(kSecondaryCapture, "1.2.3.4"));
       // Tagged (0000,0110), as a caller would take it from the request that caused the store. The
       // writer must not confuse it with the new message's own ID: the expected set has 7 under
       // 0x0110 and this 5 under 0x1031.
       std::unique_ptr<VR> originatorID(UInt16Element(0x0000, 0x0110, 0x0005));
       return m.CStoreRQ::Write(a, image.get(), originatorID.get(), "ABC");
     },
     {{0x0002, kSecondaryCapture},
      {0x0100, U16(0x0001)},
      {0x0110, U16(7)},
      {0x0700, U16(0)},
      {0x0800, U16(0x0102)},
      {0x1000, Z("1.2.3.4\0", 8)},           // the image's (0008,0018)
      {0x1030, "ABC "},                      // space pad
      {0x1031, U16(0x0005)}},                // the caller's element, renamed
     [](AllMessages& m, DICOMCommandObject* c) { return m.CStoreRQ::Read(c); }},
    {"C-FIND-RQ", kStudyRootFind,
     [](AllMessages& m, PDU_Service* a) {
       std::unique_ptr<DICOMDataObject> identifier(Identifier());
       return m.CFindRQ::Write(a, identifier.get());
     },
     {{0x0002, kStudyRootFind},
      {0x0100, U16(0x0020)},
      {0x0110, U16(7)},
      {0x0700, U16(0)},
      {0x0800, U16(0x0102)}},
     [](AllMessages& m, DICOMCommandObject* c) { return m.CFindRQ::Read(c); }},
    {"C-MOVE-RQ, destination padded with spaces", kStudyRootMove,
     [](AllMessages& m, PDU_Service* a) {
       std::unique_ptr<DICOMDataObject> identifier(Identifier());
       return m.CMoveRQ::Write(a, identifier.get(), "ARCHIVE1");
     },
     {{0x0002, kStudyRootMove},
      {0x0100, U16(0x0021)},
      {0x0110, U16(7)},
      {0x0600, "ARCHIVE1        "},
      {0x0700, U16(0)},
      {0x0800, U16(0x0102)}},
     [](AllMessages& m, DICOMCommandObject* c) { return m.CMoveRQ::Read(c); }},
    {"C-MOVE-RQ, destination padded with NUL", kStudyRootMove,
     [](AllMessages& m, PDU_Service* a) {
       std::unique_ptr<DICOMDataObject> identifier(Identifier());
       // The flag is a global that the writer consults while it builds the command. The result is
       // kept in a variable so that the flag can be put back before returning; left at 1, it would
       // also change the padding of later moves. Eight characters of ARCHIVE1 get eight pad
       // characters in either mode.
       AETitlePadWithNUL = 1;
       int written = m.CMoveRQ::Write(a, identifier.get(), "ARCHIVE1");
       AETitlePadWithNUL = 0;
       return written;
     },
     {{0x0002, kStudyRootMove},
      {0x0100, U16(0x0021)},
      {0x0110, U16(7)},
      {0x0600, Z("ARCHIVE1\0\0\0\0\0\0\0\0", 16)},
      {0x0700, U16(0)},
      {0x0800, U16(0x0102)}},
     [](AllMessages& m, DICOMCommandObject* c) { return m.CMoveRQ::Read(c); }},
    {"C-GET-RQ", kStudyRootGet,
     [](AllMessages& m, PDU_Service* a) {
       std::unique_ptr<DICOMDataObject> identifier(Identifier());
       return m.CGetRQ::Write(a, identifier.get());
     },
     {{0x0002, kStudyRootGet},
      {0x0100, U16(0x0010)},
      {0x0110, U16(7)},
      {0x0700, U16(0)},
      {0x0800, U16(0x0102)}},
     [](AllMessages& m, DICOMCommandObject* c) { return m.CGetRQ::Read(c); }},
    {"N-EVENT-REPORT-RQ", kFilmSession,
     [](AllMessages& m, PDU_Service* a) {
       std::unique_ptr<DICOMDataObject> info(Identifier());
       // The writers take the instance by pointer, and a local is enough because the command is
       // complete when Write returns. Five characters become six bytes in (0000,1000); the final
       // argument, 2, ends up in (0000,1002).
       UID instance("1.2.3");
       return m.NEventReportRQ::Write(a, info.get(), &instance, 2);
     },
     {{0x0002, Z("1.2.840.10008.5.1.1.1\0", 22)},  // N- UIDs: NUL pad
      {0x0100, U16(0x0100)},
      {0x0110, U16(7)},
      {0x0800, U16(0x0102)},
      {0x1000, Z("1.2.3\0", 6)},
      {0x1002, U16(2)}},
     [](AllMessages& m, DICOMCommandObject* c) { return m.NEventReportRQ::Read(c, nullptr, nullptr); }},
    {"N-GET-RQ with attribute list", kFilmSession,
     [](AllMessages& m, PDU_Service* a) {
       DICOMDataObject wanted;
       // Only the tags of this list are used. They are pushed in descending order on purpose:
       // (0000,1005) must hold them ascending, four bytes each, group before element and low byte
       // first, so 08 00 16 00 precedes 10 00 10 00. The list travels inside the command, hence
       // the type 0x0101 and no second message.
       wanted.Push(new VR(0x0010, 0x0010, 0, false));
       wanted.Push(new VR(0x0008, 0x0016, 0, false));
       UID instance("1.2.3.4");
       return m.NGetRQ::Write(a, &wanted, &instance);
     },
     {{0x0003, Z("1.2.840.10008.5.1.1.1\0", 22)},
      {0x0100, U16(0x0110)},
      {0x0110, U16(7)},
      {0x0800, U16(0x0101)},
      {0x1001, Z("1.2.3.4\0", 8)},
      {0x1005, Z("\x08\x00\x16\x00\x10\x00\x10\x00", 8)}},
     nullptr},
    {"N-GET-RQ without list", kFilmSession,
     [](AllMessages& m, PDU_Service* a) { return m.NGetRQ::Write(a, nullptr, nullptr); },
     {{0x0003, Z("1.2.840.10008.5.1.1.1\0", 22)},
      {0x0100, U16(0x0110)},
      {0x0110, U16(7)},
      {0x0800, U16(0x0101)},
      {0x1005, ""}},
     nullptr},
    {"N-SET-RQ without modification list", kFilmSession,
     [](AllMessages& m, PDU_Service* a) {
       UID instance("1.2.3.4");
       // This overload, without a modification list, announces 0x0101 and sends the command alone.
       // The one in the next case takes the list as well, announces 0x0102 and sends it as a
       // second message.
       return m.NSetRQ::Write(a, &instance);
     },
     {{0x0003, Z("1.2.840.10008.5.1.1.1\0", 22)},
      {0x0100, U16(0x0120)},
      {0x0110, U16(7)},
      {0x0800, U16(0x0101)},                 // and no data set
      {0x1001, Z("1.2.3.4\0", 8)}},
     [](AllMessages& m, DICOMCommandObject* c) { return m.NSetRQ::Read(c, nullptr, nullptr); }},
    {"N-SET-RQ with modification list", kFilmSession,
     [](AllMessages& m, PDU_Service* a) {
       std::unique_ptr<DICOMDataObject> changes(Identifier());
       UID instance("1.2.3.4");
       return m.NSetRQ::Write(a, changes.get(), &instance);
     },
     {{0x0003, Z("1.2.840.10008.5.1.1.1\0", 22)},
      {0x0100, U16(0x0120)},
      {0x0110, U16(7)},
      {0x0800, U16(0x0102)},
      {0x1001, Z("1.2.3.4\0", 8)}},
     [](AllMessages& m, DICOMCommandObject* c) { return m.NSetRQ::Read(c, nullptr, nullptr); }},
    {"N-ACTION-RQ", kFilmSession,
     [](AllMessages& m, PDU_Service* a) {
       UID instance("1.2.3.4");
       // The last argument is the action type, expected in (0000,1008). N-ACTION names its target
       // by the requested class and instance, 0x0003 and 0x1001, where N-EVENT-REPORT above uses
       // the affected ones, 0x0002 and 0x1000.
       return m.NActionRQ::Write(a, &instance, 1);
     },
     {{0x0003, Z("1.2.840.10008.5.1.1.1\0", 22)},
      {0x0100, U16(0x0130)},
      {0x0110, U16(7)},
      {0x0800, U16(0x0101)},
      {0x1001, Z("1.2.3.4\0", 8)},
      {0x1008, U16(1)}},
     [](AllMessages& m, DICOMCommandObject* c) { return m.NActionRQ::Read(c, nullptr, nullptr); }},
    {"N-CREATE-RQ without instance", kFilmSession,
     [](AllMessages& m, PDU_Service* a) {
       std::unique_ptr<DICOMDataObject> attributes(Identifier());
       // A null instance leaves (0000,1000) out altogether rather than writing it empty. The class
       // goes to 0x0002 here, unlike in the N-SET, N-ACTION and N-DELETE requests, which use
       // 0x0003.
       return m.NCreateRQ::Write(a, attributes.get(), nullptr);
     },
     {{0x0002, Z("1.2.840.10008.5.1.1.1\0", 22)},
      {0x0100, U16(0x0140)},
      {0x0110, U16(7)},
      {0x0800, U16(0x0102)}},
     [](AllMessages& m, DICOMCommandObject* c) { return m.NCreateRQ::Read(c, nullptr, nullptr); }},
    {"N-DELETE-RQ, 17-character class, instance with trailing spaces", kVerification,
     [](AllMessages& m, PDU_Service* a) {
       // Ten characters, of which the two trailing spaces are dropped. The remaining eight are an
       // even length, so no NUL is added; trimming has to come before the padding decision.
       UID instance("1.2.3.44  ");
       return m.NDeleteRQ::Write(a, &instance);
     },
     {{0x0003, Z("1.2.840.10008.1.1\0", 18)},
      {0x0100, U16(0x0150)},
      {0x0110, U16(7)},
      {0x0800, U16(0x0101)},
      {0x1001, "1.2.3.44"}},                 // the spaces are gone
     [](AllMessages& m, DICOMCommandObject* c) { return m.NDeleteRQ::Read(c); }},
  };
  // clang-format on
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    AllMessages messages(c.sopClass);
    // Sent collects across the whole test. Clearing it makes Sent[0] the command of this case and
    // the size below the number of messages this one write produced.
    requestor.Sent.clear();
    // Set anew for each case because every write draws from the counter. An odd start is used as
    // it is, so the Message ID is 7 whatever the previous cases drew.
    SetUniqueCounter(7);
    ASSERT_EQ(c.write(messages, &requestor), 1);
    ASSERT_FALSE(requestor.Sent.empty());
    ExpectElements(requestor.Sent[0], c.expected);

    DICOMCommandObject received;
    // Both messages of a case must be taken off the connection before the next case starts; a data
    // set left unread would be received in place of the next command. That is why the receives are
    // ASSERTs, which end the test instead of going on out of step.
    ASSERT_TRUE(acceptor.ReceiveMessage(&received));
    EXPECT_EQ(ValueOf(received, 0x0000, 0x0110), U16(7));
    if (c.recognise) {
      EXPECT_EQ(c.recognise(messages, &received), 1);
    }
    bool announced = AnnouncesDataSet(&received);
    // The announcement and the messages sent have to agree: a C-ECHO-RQ says 0x0101 and is one
    // message, a C-STORE-RQ says 0x0102 and is two.
    EXPECT_EQ(requestor.Sent.size(), announced ? 2u : 1u);
    if (announced) {
      DICOMDataObject data;
      ASSERT_TRUE(acceptor.ReceiveMessage(&data));
      EXPECT_NE(data.GetVR(0x0010, 0x0010), nullptr);
    }
  }
}

TEST_F(Messages, MessageIDsAreOddDrawsOfTheCounter) {
  AllMessages echo(kVerification);
  // From 1 the first draw is 1 and leaves the counter at 2; the second passes over the even 2 and
  // gives 3.
  SetUniqueCounter(1);
  ASSERT_TRUE(echo.CEchoRQ::Write(&requestor));
  ASSERT_TRUE(echo.CEchoRQ::Write(&requestor));
  for (int id : {1, 3}) {
    DICOMCommandObject received;
    ASSERT_TRUE(acceptor.ReceiveMessage(&received));
    EXPECT_EQ(received.GetUInt16(0x0000, 0x0110), id);
  }
  // From an even start the draw skips ahead: 4 is passed over, 5 becomes the Message ID, and the
  // counter is left at 6, as the last check of this test confirms.
  SetUniqueCounter(4);
  ASSERT_TRUE(echo.CEchoRQ::Write(&requestor));
  DICOMCommandObject received;
  ASSERT_TRUE(acceptor.ReceiveMessage(&received));
  EXPECT_EQ(received.GetUInt16(0x0000, 0x0110), 5);
  EXPECT_EQ(PeekUniqueCounter(), 6u);
}

TEST_F(Messages, WritersFailWithoutAssociationClassOrContext) {
  AllMessages none("");
  // A valid class that the fixture does not propose, so the command can be addressed but has no
  // presentation context to go out on.
  AllMessages unproposed("1.2.840.10008.5.1.4.1.1.2");
  AllMessages echo(kVerification);
  // Three separate reasons for 0 follow: no association, no class of its own, and no context for
  // the class. The move after them fails for lack of a destination although an association is
  // given.
  EXPECT_EQ(echo.CEchoRQ::Write(nullptr), 0);
  EXPECT_EQ(none.CEchoRQ::Write(&requestor), 0);
  EXPECT_EQ(unproposed.CEchoRQ::Write(&requestor), 0);
  EXPECT_EQ(echo.CMoveRQ::Write(&requestor, nullptr, nullptr), 0);  // destination required
  // A failed command write sends no data set: the image stays whole.
  std::unique_ptr<DICOMDataObject> image(MakeImage("1.2.840.10008.5.1.4.1.1.2", "1.2.3"));
  EXPECT_EQ(unproposed.CStoreRQ::Write(&requestor, image.get()), 0);
  EXPECT_NE(image->GetVR(0x0008, 0x0018), nullptr);
  // Covers all the calls above at once: a writer that returns 0 must not have sent even its
  // command.
  EXPECT_TRUE(requestor.Sent.empty());
}

// ---------------------------------------------------------------------------------------
// Response writers: built from a request made here, sent by the acceptor.

struct ResponseCase {
  const char* name;
  const char* sopClass;  // the responder's own class ("" : none)
  Elements request;
  // Receives the request as a plain pointer because some writers take elements out of it;
  // ownership stays with the loop.
  std::function<int(AllMessages&, PDU_Service*, DICOMCommandObject*)> write;
  Elements expected;
  // True for the C-ECHO and C-STORE response writers, which use the request up while building the
  // response. The others only copy from it, so one request can serve several responses, as a
  // C-FIND with many matches needs.
  bool requestEmptied;
};

// clang-format off
const Elements kStoreRequest = {
  {0x0002, Z("1.2.840.10008.5.1.4.1.1.7\0", 26)},
  {0x0100, U16(0x0001)},
  {0x0110, U16(9)},
  {0x0200, U16(0x0011)},                     // X
  {0x0300, U16(0x0022)},                     // Y
  {0x0700, U16(0)},
  {0x0800, U16(0x0102)},
  {0x1000, Z("1.2.3.4\0", 8)},
};
// Also serves the C-MOVE and C-GET responses. Their expected fields, 0x8021 and 0x8010, show that
// a writer sets its own command field and does not derive it from the 0x0020 found here.
const Elements kFindRequest = {
  {0x0002, Z("1.2.840.10008.5.1.4.1.2.2.1\0", 28)},
  {0x0100, U16(0x0020)},
  {0x0110, U16(9)},
  {0x0200, U16(0x0011)},
  {0x0300, U16(0x0022)},
  {0x0700, U16(0)},
  {0x0800, U16(0x0102)},
};
// Shared by all N- responses, again with a field that fits only one of them. It has neither
// (0000,0200) nor (0000,0300), and the responses must not invent them.
const Elements kNRequest = {
  {0x0002, Z("1.2.840.10008.5.1.1.1\0", 22)},
  {0x0100, U16(0x0100)},
  {0x0110, U16(9)},
  {0x0800, U16(0x0101)},
  {0x1000, Z("1.2.3.4\0", 8)},
};
const std::string kFilm = Z("1.2.840.10008.5.1.1.1\0", 22);
// clang-format on

TEST_F(Messages, ResponseWritersBuildTheirCommandSets) {
  // clang-format off
  const std::vector<ResponseCase> cases = {
    {"C-ECHO-RSP", kVerification,
     {{0x0002, Z("1.2.840.10008.1.1\0", 18)},
      {0x0100, U16(0x0030)},
      {0x0110, U16(9)},
      {0x0200, U16(0x0011)},
      {0x0800, U16(0x0101)}},
     [](AllMessages& m, PDU_Service* a, DICOMCommandObject* r) { return m.CEchoRSP::Write(a, r, 0x0107); },
     {{0x0002, Z("1.2.840.10008.1.1\0", 18)},
      {0x0100, U16(0x8030)},
      {0x0120, U16(9)},                      // the request's Message ID, renamed
      {0x0800, U16(0x0101)},
      {0x0900, U16(0x0107)}},
     true},
    {"C-ECHO-RSP with an extra element", kVerification,
     {{0x0002, Z("1.2.840.10008.1.1\0", 18)},
      {0x0100, U16(0x0030)},
      {0x0110, U16(9)},
      {0x0800, U16(0x0101)}},
     [](AllMessages& m, PDU_Service* a, DICOMCommandObject* r) {
       return m.CEchoRSP::Write(a, r, 0, TextElement(0x0000, 0x0902, "FINE"));
     },
     {{0x0002, Z("1.2.840.10008.1.1\0", 18)},
      {0x0100, U16(0x8030)},
      {0x0120, U16(9)},
      {0x0800, U16(0x0101)},
      {0x0900, U16(0)},
      {0x0902, "FINE"}},
     true},
    {"C-STORE-RSP swaps (0000,0200) and (0000,0300)", kSecondaryCapture, kStoreRequest,
     [](AllMessages& m, PDU_Service* a, DICOMCommandObject* r) { return m.CStoreRSP::Write(a, r, 0xB000); },
     {{0x0002, Z("1.2.840.10008.5.1.4.1.1.7\0", 26)},
      {0x0100, U16(0x8001)},
      {0x0120, U16(9)},
      {0x0200, U16(0x0022)},                 // was (0000,0300)
      {0x0300, U16(0x0011)},                 // was (0000,0200)
      {0x0800, U16(0x0101)},
      {0x0900, U16(0xB000)},
      {0x1000, Z("1.2.3.4\0", 8)}},
     true},
    {"C-STORE-RSP without a class of its own", "", kStoreRequest,
     [](AllMessages& m, PDU_Service* a, DICOMCommandObject* r) { return m.CStoreRSP::Write(a, r); },
     {{0x0002, Z("1.2.840.10008.5.1.4.1.1.7\0", 26)},
      {0x0100, U16(0x8001)},
      {0x0120, U16(9)},
      {0x0200, U16(0x0022)},
      {0x0300, U16(0x0011)},
      {0x0800, U16(0x0101)},
      {0x0900, U16(0)},
      {0x1000, Z("1.2.3.4\0", 8)}},
     true},
    {"C-FIND-RSP pending carries (0000,0200) and (0000,0300) over", kStudyRootFind, kFindRequest,
     [](AllMessages& m, PDU_Service* a, DICOMCommandObject* r) {
       std::unique_ptr<DICOMDataObject> match(Identifier());
       // The match decides the rest: with one, the type is 0x0102 and the status 0xFF00; without
       // one, as in the next case, they are 0x0101 and 0. The level is meant for the identifier
       // and does not show up in the command.
       return m.CFindRSP::Write(a, r, match.get(), "STUDY");
     },
     {{0x0002, Z("1.2.840.10008.5.1.4.1.2.2.1\0", 28)},
      {0x0100, U16(0x8020)},
      {0x0120, U16(9)},
      {0x0200, U16(0x0011)},
      {0x0300, U16(0x0022)},
      {0x0800, U16(0x0102)},
      {0x0900, U16(0xFF00)}},
     false},
    {"C-FIND-RSP final", kStudyRootFind, kFindRequest,
     [](AllMessages& m, PDU_Service* a, DICOMCommandObject* r) { return m.CFindRSP::Write(a, r, nullptr, "STUDY"); },
     {{0x0002, Z("1.2.840.10008.5.1.4.1.2.2.1\0", 28)},
      {0x0100, U16(0x8020)},
      {0x0120, U16(9)},
      {0x0200, U16(0x0011)},
      {0x0300, U16(0x0022)},
      {0x0800, U16(0x0101)},
      {0x0900, U16(0)}},
     false},
    {"C-MOVE-RSP", kStudyRootFind, kFindRequest,
     [](AllMessages& m, PDU_Service* a, DICOMCommandObject* r) {
       // After the status the four counts go to 0x1020 through 0x1023 in the order given. They are
       // distinct so that a swap would show.
       return m.CMoveRSP::Write(a, r, 0xFF00, 4, 3, 2, 1);
     },
     {{0x0002, Z("1.2.840.10008.5.1.4.1.2.2.1\0", 28)},
      {0x0100, U16(0x8021)},
      {0x0120, U16(9)},
      {0x0200, U16(0x0011)},
      {0x0300, U16(0x0022)},
      {0x0800, U16(0x0101)},
      {0x0900, U16(0xFF00)},
      {0x1020, U16(4)},
      {0x1021, U16(3)},
      {0x1022, U16(2)},
      {0x1023, U16(1)}},
     false},
    {"C-GET-RSP", kStudyRootFind, kFindRequest,
     [](AllMessages& m, PDU_Service* a, DICOMCommandObject* r) {
       // A count of 0 is still written as an element of its own; the expected set has (0000,1020)
       // with two zero bytes, not a gap.
       return m.CGetRSP::Write(a, r, 0xB000, 0, 3, 2, 1);
     },
     {{0x0002, Z("1.2.840.10008.5.1.4.1.2.2.1\0", 28)},
      {0x0100, U16(0x8010)},
      {0x0120, U16(9)},
      {0x0200, U16(0x0011)},
      {0x0300, U16(0x0022)},
      {0x0800, U16(0x0101)},
      {0x0900, U16(0xB000)},
      {0x1020, U16(0)},
      {0x1021, U16(3)},
      {0x1022, U16(2)},
      {0x1023, U16(1)}},
     false},
    {"N-EVENT-REPORT-RSP with its own instance", kFilmSession, kNRequest,
     [](AllMessages& m, PDU_Service* a, DICOMCommandObject* r) {
       UID instance("1.2.3");
       // An instance given here wins over the one in the request: 1.2.3 is sent, not 1.2.3.4. The
       // status comes before the event type in this argument list.
       return m.NEventReportRSP::Write(a, r, &instance, 0x0110, 5, nullptr);
     },
     {{0x0002, kFilm},
      {0x0100, U16(0x8100)},
      {0x0120, U16(9)},
      {0x0800, U16(0x0101)},
      {0x0900, U16(0x0110)},
      {0x1000, Z("1.2.3\0", 6)},
      {0x1002, U16(5)}},
     false},
    {"N-ACTION-RSP copies the request's instance", kFilmSession, kNRequest,
     [](AllMessages& m, PDU_Service* a, DICOMCommandObject* r) {
       std::unique_ptr<DICOMDataObject> reply(Identifier());
       return m.NActionRSP::Write(a, r, nullptr, 6, 0x0001, reply.get());
     },
     {{0x0002, kFilm},
      {0x0100, U16(0x8130)},
      {0x0120, U16(9)},
      {0x0800, U16(0x0102)},
      {0x0900, U16(0x0001)},                 // status after the action type
      {0x1000, Z("1.2.3.4\0", 8)},
      {0x1008, U16(6)}},
     false},
    {"N-GET-RSP", kFilmSession, kNRequest,
     [](AllMessages& m, PDU_Service* a, DICOMCommandObject* r) { return m.NGetRSP::Write(a, r, nullptr, 0); },
     {{0x0002, kFilm}, {0x0100, U16(0x8110)}, {0x0120, U16(9)}, {0x0800, U16(0x0101)}, {0x0900, U16(0)},
      {0x1000, Z("1.2.3.4\0", 8)}},
     false},
    {"N-SET-RSP", kFilmSession, kNRequest,
     [](AllMessages& m, PDU_Service* a, DICOMCommandObject* r) { return m.NSetRSP::Write(a, r, nullptr, 0); },
     {{0x0002, kFilm}, {0x0100, U16(0x8120)}, {0x0120, U16(9)}, {0x0800, U16(0x0101)}, {0x0900, U16(0)},
      {0x1000, Z("1.2.3.4\0", 8)}},
     false},
    {"N-CREATE-RSP", kFilmSession, kNRequest,
     [](AllMessages& m, PDU_Service* a, DICOMCommandObject* r) { return m.NCreateRSP::Write(a, r, nullptr, 0); },
     {{0x0002, kFilm}, {0x0100, U16(0x8140)}, {0x0120, U16(9)}, {0x0800, U16(0x0101)}, {0x0900, U16(0)},
      {0x1000, Z("1.2.3.4\0", 8)}},
     false},
    {"N-DELETE-RSP", kFilmSession, kNRequest,
     [](AllMessages& m, PDU_Service* a, DICOMCommandObject* r) { return m.NDeleteRSP::Write(a, r, nullptr, 0); },
     {{0x0002, kFilm}, {0x0100, U16(0x8150)}, {0x0120, U16(9)}, {0x0800, U16(0x0101)}, {0x0900, U16(0)},
      {0x1000, Z("1.2.3.4\0", 8)}},
     false},
  };
  // clang-format on
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    AllMessages messages(c.sopClass);
    // Built afresh for each case, since the echo and store writers leave their request empty.
    std::unique_ptr<DICOMCommandObject> request = Command(c.request);
    acceptor.Sent.clear();
    ASSERT_EQ(c.write(messages, &acceptor, request.get()), 1);
    ASSERT_FALSE(acceptor.Sent.empty());
    ExpectElements(acceptor.Sent[0], c.expected);
    // CountElements empties the request, so this has to stay its last use in the loop.
    EXPECT_EQ(CountElements(*request), c.requestEmptied ? 0 : static_cast<int>(c.request.size()));

    DICOMCommandObject received;
    ASSERT_TRUE(requestor.ReceiveMessage(&received));
    // Index 1 is the command field in every case, because each expected list starts with
    // (0000,0002) followed by (0000,0100).
    EXPECT_EQ(ValueOf(received, 0x0000, 0x0100), c.expected[1].second);
    if (AnnouncesDataSet(&received)) {
      DICOMDataObject data;
      ASSERT_TRUE(requestor.ReceiveMessage(&data));
      EXPECT_NE(data.GetVR(0x0010, 0x0010), nullptr);
    }
  }
}

TEST_F(Messages, FindResponseAddsTheLevelOnlyWhereMissing) {
  AllMessages find(kStudyRootFind);
  std::unique_ptr<DICOMCommandObject> request = Command(kFindRequest);
  DICOMDataObject without, with;
  without.Push(TextElement(0x0010, 0x0010, "DOE^JOHN"));
  with.Push(TextElement(0x0008, 0x0052, "PATIENT "));
  // The same request serves both responses, which works only because the find writer leaves it
  // intact. The first identifier lacks (0008,0052) and gets STUDY with a NUL pad; the second
  // brings its own value.
  ASSERT_EQ(find.CFindRSP::Write(&acceptor, request.get(), &without, "STUDY"), 1);
  ASSERT_EQ(find.CFindRSP::Write(&acceptor, request.get(), &with, "STUDY"), 1);
  // The levels stand in the order in which the responses were sent. PATIENT keeps its space pad,
  // which shows that the existing element was left alone and not rewritten.
  for (const std::string& level : {Z("STUDY\0", 6), std::string("PATIENT ")}) {
    DICOMCommandObject command;
    DICOMDataObject identifier;
    ASSERT_TRUE(requestor.ReceiveMessage(&command));
    // Given an association, Read also receives the data set that the command announces, so no
    // separate receive is needed here.
    ASSERT_EQ(find.CFindRSP::Read(&command, &requestor, &identifier), 1);
    EXPECT_EQ(ValueOf(identifier, 0x0008, 0x0052), level);
  }
}

TEST_F(Messages, ResponseWritersNeedAssociationAndRequest) {
  AllMessages store(kSecondaryCapture);
  AllMessages none("");
  std::unique_ptr<DICOMCommandObject> request = Command(kStoreRequest);
  EXPECT_EQ(store.CStoreRSP::Write(nullptr, request.get()), 0);
  EXPECT_EQ(store.CStoreRSP::Write(&acceptor, nullptr), 0);
  EXPECT_EQ(store.CFindRSP::Write(&acceptor, nullptr, nullptr, "STUDY"), 0);
  EXPECT_EQ(store.NDeleteRSP::Write(&acceptor, nullptr, nullptr, 0), 0);
  // The request does name a class, but the echo writer does not fall back on it. The store writer
  // does, and fails only below, where the request has none either.
  EXPECT_EQ(none.CEchoRSP::Write(&acceptor, request.get()), 0);
  // None of these touched the request.
  EXPECT_EQ(CountElements(*request), static_cast<int>(kStoreRequest.size()));
  // A store response with neither a class of its own nor one in the request.
  std::unique_ptr<DICOMCommandObject> anonymous = Command({{0x0100, U16(0x0001)}, {0x0110, U16(3)}});
  EXPECT_EQ(none.CStoreRSP::Write(&acceptor, anonymous.get()), 0);
  EXPECT_TRUE(acceptor.Sent.empty());
}

TEST_F(Messages, StoreResponseSucceedsEvenWhenTheSendFails) {
  AllMessages store("1.2.840.10008.5.1.4.1.1.2");  // never proposed: no context
  std::unique_ptr<DICOMCommandObject> request = Command(kStoreRequest);
  // Nothing can go out without a context, yet the result is 1 and the request is used up. For the
  // store, find and move responses a 1 therefore does not tell that the peer was sent anything;
  // the N-DELETE response at the end does return 0.
  EXPECT_EQ(store.CStoreRSP::Write(&acceptor, request.get()), 1);
  EXPECT_EQ(CountElements(*request), 0);
  std::unique_ptr<DICOMCommandObject> find = Command(kFindRequest);
  EXPECT_EQ(store.CFindRSP::Write(&acceptor, find.get(), nullptr, nullptr), 1);
  EXPECT_EQ(store.CMoveRSP::Write(&acceptor, find.get(), 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(store.NDeleteRSP::Write(&acceptor, find.get(), nullptr, 0), 0);
}

// ---------------------------------------------------------------------------------------
// Checks and reads of received commands.

TEST(CommandChecks, FieldAndDataSetType) {
  AllMessages m(kVerification);
  struct Case {
    const char* name;
    Elements command;
    std::function<int(DICOMCommandObject*)> check;
    int expected;
  };
  // Of the types tried, only 0x0101 means that no data set follows. A request that needs one is
  // refused for that value, while 0x0102, 0x0000 and a missing element are all accepted. A
  // C-FIND-RSP is recognised either way, since its final response carries no identifier.
  const std::string kFollows = U16(0x0102), kNone = U16(0x0101);
  // clang-format off
  const std::vector<Case> cases = {
    {"C-STORE-RQ announcing a data set", {{0x0100, U16(0x0001)}, {0x0800, kFollows}},
     [&](DICOMCommandObject* c) { return m.CStoreRQ::Read(c); }, 1},
    {"C-STORE-RQ without data set",      {{0x0100, U16(0x0001)}, {0x0800, kNone}},
     [&](DICOMCommandObject* c) { return m.CStoreRQ::Read(c); }, 0},
    {"C-STORE-RQ, other data set type",  {{0x0100, U16(0x0001)}, {0x0800, U16(0x0000)}},
     [&](DICOMCommandObject* c) { return m.CStoreRQ::Read(c); }, 1},
    {"C-STORE-RQ, no data set type",     {{0x0100, U16(0x0001)}},
     [&](DICOMCommandObject* c) { return m.CStoreRQ::Read(c); }, 1},
    {"C-FIND-RQ without data set",       {{0x0100, U16(0x0020)}, {0x0800, kNone}},
     [&](DICOMCommandObject* c) { return m.CFindRQ::Read(c); }, 0},
    {"C-MOVE-RQ without data set",       {{0x0100, U16(0x0021)}, {0x0800, kNone}},
     [&](DICOMCommandObject* c) { return m.CMoveRQ::Read(c); }, 0},
    {"C-FIND-RSP without data set",      {{0x0100, U16(0x8020)}, {0x0800, kNone}},
     [&](DICOMCommandObject* c) { return m.CFindRSP::Read(c); }, 1},
    {"C-ECHO-RQ is not a C-ECHO-RSP",    {{0x0100, U16(0x0030)}, {0x0800, kNone}},
     [&](DICOMCommandObject* c) { return m.CEchoRSP::Read(c); }, 0},
    {"C-STORE-RSP",                      {{0x0100, U16(0x8001)}, {0x0800, kNone}},
     [&](DICOMCommandObject* c) { return m.CStoreRSP::Read(c); }, 1},
    {"one-byte command field",           {{0x0100, std::string(1, '\x30')}},
     [&](DICOMCommandObject* c) { return m.CEchoRQ::Read(c); }, 1},
    {"no command field",                 {{0x0800, kNone}},
     [&](DICOMCommandObject* c) { return m.NDeleteRQ::Read(c); }, 0},
    {"N-DELETE-RSP",                     {{0x0100, U16(0x8150)}, {0x0800, kNone}},
     [&](DICOMCommandObject* c) { return m.NDeleteRSP::Read(c); }, 1},
    {"N-EVENT-REPORT-RSP, nothing to read", {{0x0100, U16(0x8100)}, {0x0800, kFollows}},
     [&](DICOMCommandObject* c) { return m.NEventReportRSP::Read(c, nullptr, nullptr); }, 1},
    {"N-GET-RSP read of an N-SET-RSP",   {{0x0100, U16(0x8120)}, {0x0800, kNone}},
     [&](DICOMCommandObject* c) { return m.NGetRSP::Read(c, nullptr, nullptr); }, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<DICOMCommandObject> command = Command(c.command);
    // Only the command is examined, so these cases need no association. A one-byte command field
    // of 0x30 still reads as 0x0030 and matches C-ECHO-RQ; without a command field nothing
    // matches.
    EXPECT_EQ(c.check(command.get()), c.expected);
  }
  EXPECT_EQ(m.CEchoRQ::Read(nullptr), 0);
  EXPECT_EQ(m.CStoreRQ::Read(nullptr, nullptr, nullptr), 0);
}

// The refusal of a request that is not served: the request's field with the response
// bit, its Message ID, no data set, the status, and the request's class and instance as
// the affected ones (from the requested ones of an N- request).
TEST(CommandChecks, RefusalsAnswerTheRequestTheyRefuse) {
  // The lengths count each literal's own terminator as the NUL pad: 27 characters and the
  // terminator give 28 bytes, 21 give 22, and 7 give 8.
  const std::string kFind = Z(kStudyRootFind, 28), kFilmClass = Z(kFilmSession, 22), kInstance = Z("1.2.3.4", 8);
  const std::string kNone = U16(0x0101), kStatus = U16(0x0211);
  struct Case {
    const char* name;
    Elements request;
    Elements response;
  };
  // clang-format off
  const std::vector<Case> cases = {
    {"C-FIND-RQ with an identifier",
     {{0x0002, kFind}, {0x0100, U16(0x0020)}, {0x0110, U16(9)}, {0x0700, U16(0)}, {0x0800, U16(0x0102)}},
     {{0x0002, kFind}, {0x0100, U16(0x8020)}, {0x0120, U16(9)}, {0x0800, kNone}, {0x0900, kStatus}}},
    {"C-GET-RQ",
     {{0x0002, kFind}, {0x0100, U16(0x0010)}, {0x0110, U16(11)}, {0x0800, U16(0x0102)}},
     {{0x0002, kFind}, {0x0100, U16(0x8010)}, {0x0120, U16(11)}, {0x0800, kNone}, {0x0900, kStatus}}},
    {"N-GET-RQ: requested class and instance",
     {{0x0003, kFilmClass}, {0x0100, U16(0x0110)}, {0x0110, U16(13)}, {0x0800, kNone}, {0x1001, kInstance}},
     {{0x0002, kFilmClass}, {0x0100, U16(0x8110)}, {0x0120, U16(13)}, {0x0800, kNone}, {0x0900, kStatus},
      {0x1000, kInstance}}},
    {"N-EVENT-REPORT-RQ: affected class and instance",
     {{0x0002, kFilmClass}, {0x0100, U16(0x0100)}, {0x0110, U16(15)}, {0x0800, kNone}, {0x1000, kInstance}},
     {{0x0002, kFilmClass}, {0x0100, U16(0x8100)}, {0x0120, U16(15)}, {0x0800, kNone}, {0x0900, kStatus},
      {0x1000, kInstance}}},
    {"a request naming no class",
     {{0x0100, U16(0x0150)}, {0x0110, U16(17)}},
     {{0x0100, U16(0x8150)}, {0x0120, U16(17)}, {0x0800, kNone}, {0x0900, kStatus}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<DICOMCommandObject> request = Command(c.request);
    DICOMCommandObject response;
    // The response field is the request's with 0x8000 added, so 0x0020 becomes 0x8020 and 0x0110
    // becomes 0x8110. A request that names no class is still answered, just without (0000,0002).
    ASSERT_EQ(BuildRefusal(response, *request, kStatusUnrecognisedOperation), 1);
    Elements built;
    while (VR* v = response.Pop()) {
      // The value is copied before the element is deleted. Popping keeps the response's own order,
      // so the comparison below also checks that the elements are in tag order.
      if (v->Element != 0) built.push_back({v->Element, std::string(static_cast<const char*>(v->Data), v->Length)});
      delete v;
    }
    EXPECT_EQ(built, c.response);
  }
}

TEST_F(Messages, ReadWithoutDataSetReadsNothing) {
  AllMessages find(kStudyRootFind);
  AllMessages echo(kVerification);
  std::unique_ptr<DICOMCommandObject> request = Command(kFindRequest);
  ASSERT_EQ(find.CFindRSP::Write(&acceptor, request.get(), nullptr, nullptr), 1);  // final: 0x0101
  // Sent right behind the final response so that something is waiting on the connection. A Read
  // that went looking for a data set would swallow this command, and the receive below would not
  // find it.
  ASSERT_EQ(echo.CEchoRQ::Write(&acceptor), 1);
  DICOMCommandObject response;
  DICOMDataObject identifier;
  ASSERT_TRUE(requestor.ReceiveMessage(&response));
  // Returns 1 because the command is a C-FIND-RSP; an identifier left empty is not a failure. The
  // caller has to look at the data set type or the status to know whether there was a match.
  EXPECT_EQ(find.CFindRSP::Read(&response, &requestor, &identifier), 1);
  EXPECT_EQ(CountElements(identifier), 0);
  // The next message is still the one that followed.
  DICOMCommandObject next;
  ASSERT_TRUE(requestor.ReceiveMessage(&next));
  // Names before a double colon are looked up among types and namespaces only, so the helper
  // function Command in this file does not get in the way.
  EXPECT_EQ(CommandFieldOf(&next), Command::kCEchoRQ);
}

}  // namespace
