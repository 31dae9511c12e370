// The checked engine: how the acceptance file is read into its lists, how each check
// compares, the "Testing transfer" reports, and the negotiation that follows from them
// against a scripted peer.
#include "ul/CheckedPDU_Service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/ul/ScriptedPeerTestSupport.h"

namespace {

// An acceptance file with the given bytes, removed with the object.
class AcceptanceFile {
 public:
  // mkstemp writes the final name over the six X's, so the template is a writable local array.
  // Path is set only once the file exists, and is emptied again after a short write, so an empty
  // Path tells a test that it has no file to load.
  explicit AcceptanceFile(const std::string& contents) {
    char name[] = "/tmp/checked-acceptance-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) {
      Path = name;
      if (write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) Path.clear();
      close(fd);
    }
  }
  // Each object owns its path, so hand it on by reference: a copy's destructor would remove the
  // file while the original still names it.
  ~AcceptanceFile() {
    if (!Path.empty()) unlink(Path.c_str());
  }
  std::string Path;
};

// Joins the values in list order with a comma before each but the first. An empty list gives an
// empty string.
std::string Values(const AcceptanceList& list) {
  std::string joined;
  for (uint32_t i = 0; i < list.Count(); ++i) joined += (i ? "," : "") + list.Value(i);
  return joined;
}

// The five lists as "remote|local|application|abstract|transfer".
std::string Lists(const CheckedPDU_Service& engine) {
  // Four bars are present whatever the lists hold, so a value's place shows which list took it:
  // "||||" is five empty lists, and "|MYAE,OURS|||" has local titles alone.
  return Values(engine.RemoteTitleList()) + "|" + Values(engine.LocalTitleList()) + "|" +
         Values(engine.ApplicationContextList()) + "|" + Values(engine.AbstractSyntaxList()) + "|" +
         Values(engine.TransferSyntaxList());
}

TEST(AcceptanceFile, LinesFillTheListsOfTheirKeywords) {
  // The longest word that is still kept. One more character, as name or as value, loses the line,
  // so of the three lines built from it only the last leaves an entry.
  const std::string word63(63, 'W');
  // 14 characters, which the case below pads with 240 blanks to exactly 254. The next piece then
  // starts at "N2" and is read as a line of its own, giving V2 in the local list.
  const std::string firstPiece = "N1 V1 RemoteAE";
  struct Case {
    const char* what;
    std::string contents;
    std::string lists;
  };
  const std::vector<Case> cases = {
      {"comments only", "# Archive ARCHIVE1 RemoteAE\n#\n", "||||"},
      {"keywords in any case; sop and abstract share one list in file order",
       "Echo 1.2.840.10008.1.1 abstract\nCT 1.2.840.10008.5.1.4.1.1.2 SOP\nArchive ARCHIVE1 remoteae\n"
       "Dicom 1.2.840.10008.3.1.1.1 APPLICATION\nMR 1.2.840.10008.5.1.4.1.1.4 Abstract\n",
       "ARCHIVE1||1.2.840.10008.3.1.1.1|1.2.840.10008.1.1,1.2.840.10008.5.1.4.1.1.2,1.2.840.10008.5.1.4.1.1.4|"},
      {"two words, an unknown keyword, words after the third",
       "Only TWO\nX Y unknown\nImplicit 1.2.840.10008.1.2 transfer and more\n", "||||1.2.840.10008.1.2"},
      {"tabs, leading blanks and a carriage return end words", "\t  Me\tMYAE\tLocalAE\r\nUs OURS LocalAE \r\n",
       "|MYAE,OURS|||"},
      {"a last line without a line feed", "Echo 1.2.840.10008.1.1 sop\nArchive ARCHIVE1 RemoteAE",
       "ARCHIVE1|||1.2.840.10008.1.1|"},
      {"a word longer than 63 characters refuses its line",
       "N " + word63 + "X RemoteAE\n" + word63 + "X V RemoteAE\nN " + word63 + " RemoteAE\n", word63 + "||||"},
      {"a line longer than 254 characters is read as pieces of 254",
       firstPiece + std::string(254 - firstPiece.size(), ' ') + "N2 V2 LocalAE\n", "V1|V2|||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AcceptanceFile file(c.contents);
    ASSERT_FALSE(file.Path.empty());
    // The constructor reads the file, so the file has to be written completely before this line.
    CheckedPDU_Service engine(file.Path.c_str());
    EXPECT_EQ(c.lists, Lists(engine));
  }
}

TEST(AcceptanceFile, KeepsTheNamesBesideTheValues) {
  AcceptanceFile file("Archive ARCHIVE1 RemoteAE\nBackup ARCHIVE2 RemoteAE\n");
  CheckedPDU_Service engine;
  // Loading by hand fills an engine that was made without a file. A successful load returns 1.
  EXPECT_EQ(1, engine.LoadAcceptanceFile(file.Path.c_str()));
  ASSERT_EQ(2u, engine.RemoteTitleList().Count());
  EXPECT_EQ("Archive", engine.RemoteTitleList().Name(0));
  EXPECT_EQ("Backup", engine.RemoteTitleList().Name(1));
  // Loading again replaces the lists rather than adding to them.
  EXPECT_EQ(1, engine.LoadAcceptanceFile(file.Path.c_str()));
  // Lists that were added to would hold four entries here.
  EXPECT_EQ(2u, engine.RemoteTitleList().Count());
}

// A null name, a path that does not exist, a directory and a file of comments all leave the lists
// empty, and an empty list refuses nothing. A single entry would turn its list into a restriction.
TEST(CheckedPDU_Service, WithoutAFileEverythingIsAccepted) {
  ReportLog reports;
  AcceptanceFile comments("# nothing but a comment\n");
  for (const char* name :
       {static_cast<const char*>(nullptr), "/nonexistent/acceptance.txt", "/tmp", comments.Path.c_str()}) {
    SCOPED_TRACE(name ? name : "(none)");
    CheckedPDU_Service engine(name);
    ApplicationContext context("1.2.840.10008.3.1.1.2");
    AbstractSyntax abstract("1.2.3");
    TransferSyntax transfer("1.2.840.10008.1.2.4.50");
    EXPECT_EQ(1, engine.AcceptCallingAE("ANYONE          "));
    EXPECT_EQ(1, engine.AcceptCalledAE("ANYWHERE        "));
    EXPECT_EQ(1, engine.AcceptApplicationContext(context));
    EXPECT_EQ(1, engine.AcceptAbstractSyntax(abstract));
    EXPECT_EQ(1, engine.AcceptTransferSyntax(transfer));
    // The answer is given twice, as the return value and in the item itself, and the two have to
    // agree.
    EXPECT_EQ(1, transfer.Accepted);
    EXPECT_EQ(0, engine.PossibleTransferSyntaxCount());
  }
  // Reports come from comparing with an entry, so empty transfer lists leave none.
  EXPECT_TRUE(reports.Lines().empty());
}

// The calling title is looked up among the RemoteAE entries and the called title among the LocalAE
// ones. Each row asks both, so a title listed for one side must fail on the other.
TEST(CheckedPDU_Service, ChecksCompareExactlyAfterCuttingTheTitle) {
  AcceptanceFile file(
      "Store STORESCU RemoteAE\nLong ABCDEFGHIJKLMNOP LocalAE\nDicom 1.2.840.10008.3.1.1.1 Application\n"
      "Echo 1.2.840.10008.1.1 abstract\n");
  CheckedPDU_Service engine(file.Path.c_str());
  struct TitleCase {
    const char* title;
    int calling;
    int called;
  };
  const std::vector<TitleCase> titles = {
      {"STORESCU        ", 1, 0},   // padded with spaces
      {"STORESCU", 1, 0},           // as a plain text
      {"STORESCU\tX", 1, 0},        // cut at the tab
      {"storescu        ", 0, 0},   // values are case-sensitive
      {"STORESCUX       ", 0, 0},   // no prefix match
      {" STORESCU       ", 0, 0},   // a leading space cuts everything
      {"ABCDEFGHIJKLMNOP", 0, 1},   // all 16 bytes
      {"ABCDEFGHIJKLMNOPQ", 0, 1},  // only 16 bytes are the title
  };
  for (const TitleCase& t : titles) {
    SCOPED_TRACE(t.title);
    EXPECT_EQ(t.calling, engine.AcceptCallingAE(t.title));
    EXPECT_EQ(t.called, engine.AcceptCalledAE(t.title));
  }
  // One UID extends its listed entry by a component and the other stops a component short, so a
  // prefix match in either direction would show.
  ApplicationContext dicom("1.2.840.10008.3.1.1.1"), other("1.2.840.10008.3.1.1.1.1");
  EXPECT_EQ(1, engine.AcceptApplicationContext(dicom));
  EXPECT_EQ(0, engine.AcceptApplicationContext(other));
  AbstractSyntax echo("1.2.840.10008.1.1"), prefix("1.2.840.10008.1");
  EXPECT_EQ(1, engine.AcceptAbstractSyntax(echo));
  EXPECT_EQ(0, engine.AcceptAbstractSyntax(prefix));
}

TEST(CheckedPDU_Service, ReportsEachTransferEntryTriedVerbatim) {
  AcceptanceFile file("Explicit 1.2.840.10008.1.2.1 transfer\nImplicit 1.2.840.10008.1.2 transfer\nshort 1.2\n");
  CheckedPDU_Service engine(file.Path.c_str());
  // The line "short 1.2" has no keyword and is not counted.
  EXPECT_EQ(2, engine.PossibleTransferSyntaxCount());
  struct Case {
    const char* proposed;
    int accepted;
    std::vector<std::string> reports;
  };
  // Entries are tried in file order up to the first match: the first entry's UID gives one report,
  // the second's gives two, and a refused UID gives one for each entry.
  const std::vector<Case> cases = {
      {"1.2.840.10008.1.2",
       1,
       {"3 Testing transfer: '1.2.840.10008.1.2' against list #0 = '1.2.840.10008.1.2.1'",
        "3 Testing transfer: '1.2.840.10008.1.2' against list #1 = '1.2.840.10008.1.2'"}},
      {"1.2.840.10008.1.2.1", 1, {"3 Testing transfer: '1.2.840.10008.1.2.1' against list #0 = '1.2.840.10008.1.2.1'"}},
      {"1.2.840.10008.1.2.2",
       0,
       {"3 Testing transfer: '1.2.840.10008.1.2.2' against list #0 = '1.2.840.10008.1.2.1'",
        "3 Testing transfer: '1.2.840.10008.1.2.2' against list #1 = '1.2.840.10008.1.2'"}},
      // A peer's '%' is text, never a conversion.
      {"1.2.840.%s%d%n%%.9",
       0,
       {"3 Testing transfer: '1.2.840.%s%d%n%%.9' against list #0 = '1.2.840.10008.1.2.1'",
        "3 Testing transfer: '1.2.840.%s%d%n%%.9' against list #1 = '1.2.840.10008.1.2'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proposed);
    // A new log for each case, so that its lines are those of this proposal alone.
    ReportLog reports;
    TransferSyntax proposed(c.proposed);
    EXPECT_EQ(c.accepted, engine.AcceptTransferSyntax(proposed));
    EXPECT_EQ(c.accepted, proposed.Accepted);
    EXPECT_EQ(c.reports, reports.Lines());
  }
}

// Negotiation on a connection the test accepted and handed to the checked engine.
class CheckedNegotiation : public ::testing::Test {
 protected:
  void SetUp() override {
    Listener = LoopbackListener(&Port);
    ASSERT_GE(Listener, 0);
  }
  void TearDown() override { close(Listener); }
  // The peer has to be started first, because accepting waits for its connection. Returns -1 when
  // no connection came, which keeps that apart from the engine's own 0 for a negotiation that
  // accepted nothing.
  int Negotiate(CheckedPDU_Service& engine, ScriptedPeer& peer) {
    peer.Start();
    int handle = AcceptOne(Listener);
    if (handle < 0) return -1;
    engine.link.TimeOut = 10;
    return engine.AcceptOnSocket(handle);
  }

  // There are no RemoteAE or Application lines, so any caller and any application context pass.
  // The called title must be CHECKED.
  AcceptanceFile File{
      "Us CHECKED LocalAE\nEcho 1.2.840.10008.1.1 abstract\nSC 1.2.840.10008.5.1.4.1.1.7 sop\n"
      "Explicit 1.2.840.10008.1.2.1 transfer\nImplicit 1.2.840.10008.1.2 transfer\n"};
  int Listener = -1;
  uint16_t Port = 0;
};

TEST_F(CheckedNegotiation, ContextsAreRefusedForTheirAbstractOrTransferSyntax) {
  ScriptedPeer peer;
  peer.Connect(Port)
      .Send(AssociateRQ("CHECKED", "ANYONE",
                        {{1, kVerification, {kExplicitBE, kExplicitLE}},
                         {3, kCTImage, {kImplicitLE}},
                         {5, kSecondaryCapture, {kExplicitBE}}}))
      .ReceivePDU()
      .ReceivePDU()
      .Send(kReleaseRP)
      .WaitClosed();
  CheckedPDU_Service engine(File.Path.c_str());
  ReportLog reports;
  EXPECT_EQ(1, Negotiate(engine, peer));
  // The answer lists refused contexts too, three here, while AcceptedContexts keeps only the
  // usable one.
  ASSERT_EQ(3u, engine.AAssociateAC::PresContexts.Count());
  EXPECT_EQ(0, engine.AAssociateAC::PresContexts[0].Result);
  EXPECT_STREQ(kExplicitLE, engine.AAssociateAC::PresContexts[0].TrnSyntax.Value.Chars());
  // Implicit little endian is listed, so this refusal comes from the abstract syntax alone. The
  // next context is the reverse: a listed abstract syntax with no listed transfer syntax.
  EXPECT_EQ(3, engine.AAssociateAC::PresContexts[1].Result);  // CT is not listed
  EXPECT_EQ(4, engine.AAssociateAC::PresContexts[2].Result);  // big endian is not listed
  ASSERT_EQ(1u, engine.AcceptedContexts.Count());
  EXPECT_EQ(1, engine.AcceptedContexts[0].PresentationContextID);
  // Big endian against both entries, explicit little endian against the first, implicit
  // (for CT) found at the second, big endian again for the third context.
  EXPECT_EQ(7u, reports.Lines().size());
  // This sends the release request that the peer's second ReceivePDU waits for, so it must come
  // before Finish.
  engine.CloseAssociation();
  EXPECT_TRUE(peer.Finish()) << peer.Failure;
}

TEST_F(CheckedNegotiation, NothingAcceptedCountsTheTransferEntries) {
  ScriptedPeer peer;
  peer.Connect(Port)
      .Send(AssociateRQ("CHECKED", "ANYONE", {{1, kCTImage, {kImplicitLE}}}))
      .ReceivePDU()
      .Send(kReleaseRQ)
      .ReceivePDU()
      .Close();
  CheckedPDU_Service engine(File.Path.c_str());
  ReportLog reports;
  // The result is 0 although the peer gets an acceptance PDU: with no usable context the engine
  // only answers the peer's release.
  EXPECT_EQ(0, Negotiate(engine, peer));
  ASSERT_TRUE(peer.Finish()) << peer.Failure;
  ASSERT_EQ(2u, peer.Pdus.size());
  EXPECT_EQ(0x02, peer.Pdus[0][0]);  // an answer, every context refused
  EXPECT_EQ(kReleaseRP, peer.Pdus[1]);
  // The count is of the entries in the acceptance file, not of the syntaxes the peer proposed.
  EXPECT_TRUE(reports.Has("4 #Possible transfer syntaxes: 2"));
}

TEST_F(CheckedNegotiation, AnUnlistedCalledTitleIsRejectedWithReasonSeven) {
  ScriptedPeer peer;
  // The one context would be acceptable under this file, so only the called title can cause the
  // rejection.
  peer.Connect(Port).Send(AssociateRQ("ELSEWHERE", "ANYONE", {{1, kVerification, {kImplicitLE}}})).ReceivePDU().Close();
  CheckedPDU_Service engine(File.Path.c_str());
  EXPECT_EQ(0, Negotiate(engine, peer));
  ASSERT_TRUE(peer.Finish()) << peer.Failure;
  ASSERT_EQ(1u, peer.Pdus.size());
  // After the type and a reserved byte come the length, 4, and the four bytes it counts: reserved,
  // result 1, source 1, reason 7.
  EXPECT_EQ(Bytes({0x03, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x01, 0x07}), peer.Pdus[0]);
}

}  // namespace
