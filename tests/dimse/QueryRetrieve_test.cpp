// The query and retrieve drivers on real associations over 127.0.0.1: the providers run
// on the accepting engine in a thread of their own, the users on the requesting one, and
// the retrieve provider stores on a destination served by a third engine. Every status
// the providers answer with is reached here, with the counts that go with it.
#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ReportError.h"
#include "dimse/CommandSet.h"
#include "dimse/QueryProvider.h"
#include "dimse/QueryUser.h"
#include "dimse/RetrieveProvider.h"
#include "dimse/RetrieveUser.h"
#include "dimse/SOPClasses.h"
#include "dimse/Storage.h"
#include "tests/dimse/DimseTestSupport.h"

namespace {

// The DICOM application context name; the requestor sends it in its association request.
const char kAppContext[] = "1.2.840.10008.3.1.1.1";
// Both class UIDs are 25 characters long, an odd length, so a single trailing byte makes them even
// for a data set.
const char kCT[] = "1.2.840.10008.5.1.4.1.1.2";
const char kMR[] = "1.2.840.10008.5.1.4.1.1.4";

// A text without its trailing pad (spaces or NUL bytes).
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  // The pad differs by element: text values are filled with a space, UIDs with a NUL. Stripping
  // both lets one helper serve names, levels, UIDs and AE titles.
  return text;
}

// An even-length text element (a space pads an odd text).
VR* Padded(uint16_t group, uint16_t element, const std::string& text) {
  // "ROE^RICHARD" has 11 characters and goes out as 12, while "DOE^JANE" has 8 and stays as it is.
  // Trimmed undoes this on the reading side.
  return TextElement(group, element, text.size() % 2 ? text + " " : text);
}

// Requestor and acceptor engines associated over 127.0.0.1, proposing `syntaxes`.
struct Association {
  // Accepting runs in a thread because RequestAssociation needs the other side to answer while it
  // waits. A constructor cannot hold a fatal gtest assertion, so the outcome goes into Ready and
  // the test asserts on that.
  explicit Association(std::initializer_list<const char*> syntaxes) {
    LoopbackListener listener;
    requestor.link.SetTimeout(kTimeoutSeconds);
    int accepted = 0;
    std::thread serve([&] {
      int fd = listener.AcceptOne();
      if (fd >= 0) accepted = acceptor.AcceptOnSocket(fd);
    });
    requestor.SetApplicationContext(kAppContext);
    requestor.SetCallingAE("QRUSER");
    requestor.SetCalledAE("QRPROVIDER");
    for (const char* s : syntaxes) requestor.AddAbstractSyntax(s);
    int requested = requestor.RequestAssociation("127.0.0.1", listener.Port().c_str());
    // `accepted` is written by the thread without a lock; the join is what makes it valid to read
    // for Ready.
    serve.join();
    acceptor.link.SetTimeout(kTimeoutSeconds);
    Ready = requested && accepted;
  }
  // Closing the links ends the association without a release exchange. Server is not joined here,
  // and destroying a joinable std::thread terminates the process, so a test that called ServeOne
  // has to call Join first.
  ~Association() {
    acceptor.link.Close();
    requestor.link.Close();
  }
  // Receives one command on the acceptor and hands it to `serve` in a thread.
  template <class Serve>
  void ServeOne(Serve serve) {
    // The callable is copied into the thread, but what it captured by reference is not. The
    // provider a test passes in must therefore live until Join. Assigning a new thread is allowed
    // only once the previous one has been joined.
    Server = std::thread([this, serve] {
      DICOMCommandObject command;
      if (acceptor.ReceiveMessage(&command)) Served = serve(&acceptor, &command);
    });
  }
  void Join() {
    // After this the test can read Served and the provider's fields without a race, and ServeOne
    // can be used again on the same association. Without a running thread it does nothing.
    if (Server.joinable()) Server.join();
  }

  RecordingEngine requestor;
  RecordingEngine acceptor;
  bool Ready = false;
  std::thread Server;
  // Stays -1 when no command arrived, which keeps that case apart from a handler that ran and
  // returned 0.
  int Served = -1;
};

// Whether the requestor has something to read within a short bound.
bool AnswerWaiting(PDU_Service& engine, int milliseconds) {
  // InputCount comes first because input the engine already holds would not make the socket
  // readable again. A poll result of 1 can also mean that the peer closed the connection.
  pollfd p{engine.link.Socketfd, POLLIN, 0};
  return engine.InputCount() > 0 || poll(&p, 1, milliseconds) == 1;
}

// ---- Query ----

struct Match {
  std::string name;
  std::string level;  // empty: the match has no (0008,0052)
};

// A provider whose answers come from its public fields, which the test sets before the serving
// thread starts. It ignores the identifier, so the matches depend on Matches alone.
class ListQuery : public QueryProvider {
 public:
  // This level shows up in the responses for matches that carry no (0008,0052) of their own;
  // "ROE^RICHARD" keeps its "PATIENT".
  ListQuery() : QueryProvider("STUDY") {}
  int FillSOPClassUID(UID& uid) override { return FillStudyRootFindUID(uid); }
  int AcceptQuery(PDU_Service*, DICOMCommandObject*, DICOMDataObject*) override { return Accept; }
  // The matches are added even when Search is 0, so the failing case also shows that matches
  // already found are not sent. No pointer is kept here: the objects belong to the caller from now
  // on.
  int SearchMatches(DICOMDataObject*, Array<DICOMDataObject*>& matches) override {
    for (const Match& m : Matches) {
      DICOMDataObject* found = new DICOMDataObject;
      found->Push(Padded(0x0010, 0x0010, m.name));
      if (!m.level.empty()) found->Push(Padded(0x0008, 0x0052, m.level));
      matches.Add(found);
    }
    return Search;
  }
  // Returning 0 lets the query go on. The wait fixes the order of the cancel test: otherwise all
  // three matches could be sent before the user's C-CANCEL-RQ arrived, and the result would depend
  // on timing.
  int BeforeResponse(PDU_Service* association, DICOMCommandObject*, DICOMDataObject*) override {
    // Before the second response, wait for what the user sends after the first.
    if (++Before == 2 && WaitForUser) AnswerWaiting(*association, kTimeoutSeconds * 1000);
    return 0;
  }

  std::vector<Match> Matches;
  int Accept = 1;
  int Search = 1;
  bool WaitForUser = false;
  int Before = 0;
};

// What a user saw: one line per response, "status name level" (name and level of the
// identifier, when there was one).
class RecordingQueryUser : public QueryUser {
 public:
  int FillSOPClassUID(UID& uid) override { return FillStudyRootFindUID(uid); }
  // The user calls this once with a null response at the start, before any answer, and Starts
  // counts that call. Returning 0 keeps the exchange running.
  int OnResponse(DICOMCommandObject* response, DICOMDataObject* identifier) override {
    if (!response) {
      ++Starts;
      return 0;
    }
    // A 16-bit status takes four hex digits and a NUL, so eight bytes are enough.
    char status[8];
    std::snprintf(status, sizeof status, "%04x", response->GetUInt16(0x0000, 0x0900));
    std::string line = status;
    if (identifier)
      line += " " + Trimmed(ValueOf(*identifier, 0x0010, 0x0010)) + " " + Trimmed(ValueOf(*identifier, 0x0008, 0x0052));
    Seen.push_back(line);
    return 0;
  }
  std::vector<std::string> Seen;
  int Starts = 0;
};

// A zero-length Patient's Name matches any name in a C-FIND and asks for the value to be returned.
// The caller owns the object.
DICOMDataObject* NameQuery() {
  DICOMDataObject* identifier = new DICOMDataObject;
  identifier->Push(TextElement(0x0010, 0x0010, ""));
  return identifier;
}

// Each case gets a fresh association and provider. A refusal or a failed search gives one final
// response and no pending ones, although a match is listed in both cases.
TEST(QueryProvider, AnswersEachMatchThenTheFinalStatus) {
  struct Case {
    const char* what;
    std::vector<Match> matches;
    int accept, search;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {"three matches; one keeps its own level",
       {{"DOE^JANE", ""}, {"ROE^RICHARD", "PATIENT"}, {"POE^EDGAR", ""}},
       1,
       1,
       {"ff00 DOE^JANE STUDY", "ff00 ROE^RICHARD PATIENT", "ff00 POE^EDGAR STUDY", "0000"}},
      {"no match", {}, 1, 1, {"0000"}},
      {"AcceptQuery refuses", {{"DOE^JANE", ""}}, 0, 1, {"c011"}},
      {"SearchMatches fails", {{"DOE^JANE", ""}}, 1, 0, {"c001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Association a({"1.2.840.10008.5.1.4.1.2.2.1"});
    ASSERT_TRUE(a.Ready);
    ListQuery provider;
    provider.Matches = c.matches;
    provider.Accept = c.accept;
    provider.Search = c.search;
    // Serving has to start before user.Write, which blocks this thread until the final response
    // has come.
    a.ServeOne([&](PDU_Service* s, DICOMCommandObject* command) { return provider.Read(s, command); });
    RecordingQueryUser user;
    Array<DICOMDataObject*> found;
    std::unique_ptr<DICOMDataObject> identifier(NameQuery());
    // The result is 1 for the c011 and c001 cases too: it says that the exchange was completed,
    // not that the query succeeded.
    EXPECT_EQ(1, user.Write(&a.requestor, identifier.get(), &found));
    a.Join();
    EXPECT_EQ(1, a.Served);
    EXPECT_EQ(1, user.Starts);
    EXPECT_EQ(c.seen, user.Seen);
    // The final response has no identifier, hence the minus one: four lines give three
    // identifiers, a lone refusal gives none.
    EXPECT_EQ(c.seen.size() - 1, found.Count());  // the caller keeps every identifier
    DestroyAll(found);
    EXPECT_FALSE(provider.Cancelled());
  }
}

// A C-FIND-RQ written as the given class, or a command of another kind for the class.
TEST(QueryProvider, LeavesRequestsThatAreNotItsOwnUnanswered) {
  // Both find classes are negotiated so that the Patient Root request really reaches the provider.
  // With one class alone it would have no presentation context to travel on.
  Association a({"1.2.840.10008.5.1.4.1.2.2.1", "1.2.840.10008.5.1.4.1.2.1.1"});
  ASSERT_TRUE(a.Ready);
  ListQuery provider;
  provider.Matches = {{"DOE^JANE", ""}};
  class PatientRootUser : public QueryUser {
    int FillSOPClassUID(UID& uid) override { return FillPatientRootFindUID(uid); }
  } otherClass;
  a.ServeOne([&](PDU_Service* s, DICOMCommandObject* command) { return provider.Read(s, command); });
  std::unique_ptr<DICOMDataObject> identifier(NameQuery());
  // The base class's Write sends the request and returns. The user's own Write would go on to wait
  // for responses, and this provider sends none.
  EXPECT_EQ(1, otherClass.CFindRQ::Write(&a.requestor, identifier.get()));
  a.Join();
  EXPECT_EQ(0, a.Served);

  // The right class, but a C-MOVE command field.
  a.ServeOne([&](PDU_Service* s, DICOMCommandObject* command) { return provider.Read(s, command); });
  // Class and context are the provider's own here, so the command field is the one thing left to
  // turn the request down. The command announces a data set that is never sent; the decision has
  // to come from the command alone.
  DICOMCommandObject move;
  UID find;
  FillStudyRootFindUID(find);
  ASSERT_TRUE(
      StartRequest(move, CommandTag::kAffectedSOPClassUID, find, UIDForm::kExact, Command::kCMoveRQ, kDataSetFollows));
  ASSERT_TRUE(a.requestor.SendCommand(&move, find));
  a.Join();
  EXPECT_EQ(0, a.Served);
  // This wait runs to its end when the test passes, so it is kept short.
  EXPECT_FALSE(AnswerWaiting(a.requestor, 100));
  EXPECT_EQ(0, provider.Read(nullptr, &move));
}

// Captures the reports while it lives.
std::vector<std::string>* g_reports = nullptr;
void CaptureReport(int level, const char* format, int number) {
  char text[256];
  // The number is passed even if the format has no place for it; printf functions ignore surplus
  // arguments.
  std::snprintf(text, sizeof text, format, number);
  g_reports->push_back(std::to_string(level) + " " + text);
}

// The test plays the user by hand, because it has to send a cancel between two responses.
TEST(QueryProvider, ACancelForTheQueryStopsThePendingResponses) {
  struct Case {
    const char* what;
    uint16_t idOffset;  // added to the request's Message ID in the C-CANCEL-RQ
    std::vector<std::string> seen;
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"the query's own ID", 0, {"ff00", "fe00"}, true},
      {"another ID is not this query's cancel", 2, {"ff00", "ff00", "ff00", "0000"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> reports;
    // Set before the hook is installed, since CaptureReport uses the pointer without checking it.
    g_reports = &reports;
    SetErrorHook(CaptureReport);
    Association a({"1.2.840.10008.5.1.4.1.2.2.1"});
    ASSERT_TRUE(a.Ready);
    ListQuery provider;
    provider.Matches = {{"A", ""}, {"B", ""}, {"C", ""}};
    provider.WaitForUser = true;
    a.ServeOne([&](PDU_Service* s, DICOMCommandObject* command) { return provider.Read(s, command); });

    RecordingQueryUser user;
    std::unique_ptr<DICOMDataObject> identifier(NameQuery());
    ASSERT_EQ(1, user.CFindRQ::Write(&a.requestor, identifier.get()));
    ASSERT_FALSE(a.requestor.Sent.empty());
    // The Message ID is chosen while the request is written, so it is taken from the recorded
    // copy. Sent[0] is the command, encoded ahead of the identifier.
    const ElementCopy* id = a.requestor.Sent[0].Find(0x0000, 0x0110);
    ASSERT_NE(id, nullptr);
    // The value is little endian: bytes 07 01 give 0x0107, or 263. Going through unsigned char
    // keeps a byte of 0x80 or more from being sign-extended into the high half.
    uint16_t messageID =
        static_cast<uint16_t>(static_cast<unsigned char>(id->Value[0]) | static_cast<unsigned char>(id->Value[1]) << 8);
    std::vector<std::string> seen;
    bool cancelSent = false;
    for (;;) {
      DICOMCommandObject* command = nullptr;
      DICOMDataObject* data = nullptr;
      // The objects handed back belong to this loop, which deletes them in each round.
      ASSERT_EQ(1, ReadResponse(&a.requestor, Command::kCFindRSP, command, data));
      char status[8];
      std::snprintf(status, sizeof status, "%04x", command->GetUInt16(0x0000, 0x0900));
      seen.push_back(status);
      // Pending responses carry an identifier and the final one does not, be it 0000 or fe00, so
      // its absence ends the loop.
      bool last = data == nullptr;
      delete command;
      delete data;
      if (last) break;
      // The cancel goes out once, straight after the first pending response, while the provider is
      // held in BeforeResponse ahead of its second.
      if (!cancelSent) {
        DICOMCommandObject cancel;
        UID find;
        FillStudyRootFindUID(find);
        PutUInt16(cancel, CommandTag::kCommandField, kCommandCCancelRQ);
        // With offset 2, a query with ID 5 gets a cancel for ID 7, which the provider must pass
        // over and still send all three matches. The sum is an int, so the cast brings it back to
        // 16 bits.
        PutUInt16(cancel, CommandTag::kMessageIDBeingRespondedTo, static_cast<uint16_t>(messageID + c.idOffset));
        PutUInt16(cancel, CommandTag::kDataSetType, kNoDataSet);
        ASSERT_TRUE(a.requestor.SendCommand(&cancel, find));
        cancelSent = true;
      }
    }
    // The provider's thread may report until it ends, so it is joined before the hook is removed
    // and `reports` is read.
    a.Join();
    SetErrorHook(nullptr);
    EXPECT_EQ(c.seen, seen);
    EXPECT_EQ(c.cancelled, provider.Cancelled());
    bool reported = false;
    for (const std::string& r : reports) reported = reported || r == "3 Query received cancel request";
    EXPECT_EQ(c.cancelled, reported);
  }
}

// ---- Retrieve ----

// A destination served by an engine of its own: it stores what comes (recording the
// instance UIDs), answering the `failAt`-th store (from 1) with 0xA700, or accepts no
// storage class at all.
class Destination {
 public:
  class Engine : public PDU_Service {
   public:
    explicit Engine(bool acceptNone) : AcceptNone(acceptNone) {}
    // Turning down each proposed class is meant to make the single stores fail and be counted,
    // unlike a destination that cannot be connected to, which ends the whole retrieve with c005.
    int AcceptAbstractSyntax(AbstractSyntax&) override { return !AcceptNone; }
    bool AcceptNone;
  };
  class Store : public AnyClassStorage {
   public:
    uint16_t StoreObject(DICOMDataObject* data, PDU_Service*) override {
      // The UID is recorded before the count is compared, so the size is this store's number from
      // 1 and a refused instance is listed too. A FailAt of 0 never matches, because the size is
      // at least 1 by then.
      Stored.push_back(Trimmed(ValueOf(*data, 0x0008, 0x0018)));
      return static_cast<int>(Stored.size()) == FailAt ? 0xA700 : 0;
    }
    std::vector<std::string> Stored;
    int FailAt = 0;
  };

  Destination(int failAt, bool acceptNone) {
    // Set before the thread starts, as the thread reads it without a lock. The listener is already
    // listening at this point, so a provider that connects early waits in the queue.
    store.FailAt = failAt;
    Thread = std::thread([this, acceptNone] {
      int fd = Listener.AcceptOne();
      if (fd < 0) return;
      Engine engine(acceptNone);
      engine.link.SetTimeout(kTimeoutSeconds);
      int accepted = engine.AcceptOnSocket(fd);
      // The title fields are 16 bytes, padded with spaces and without a terminator, so the length
      // is given explicitly. They are copied before the `accepted` check to be there even if the
      // association fails.
      Called = Trimmed(std::string(engine.AAssociateRQ::CalledApTitle, 16));
      Calling = Trimmed(std::string(engine.AAssociateRQ::CallingApTitle, 16));
      if (!accepted) return;
      for (;;) {
        DICOMCommandObject command;
        // Receiving fails once the provider has ended the association, and that is the normal way
        // out of the loop.
        if (!engine.ReceiveMessage(&command)) break;
        DICOMDataObject data;
        if (!store.Read(&engine, &command, &data)) break;
      }
      engine.link.Close();
    });
  }
  // The thread's wait for the provider is bounded by kTimeoutSeconds.
  ~Destination() { Join(); }
  // Stored, Called and Calling are filled by the thread and may be read only after this.
  void Join() {
    if (Thread.joinable()) Thread.join();
  }

  LoopbackListener Listener;
  Store store;
  std::string Called, Calling;
  std::thread Thread;
};

struct Instance {
  std::string sopClass;  // empty: the match has no (0008,0016)
  std::string uid;
  bool fetchFails;
};

// A retrieve provider driven by its fields: Instances is both the search result and the store that
// FetchInstance looks in, and Port is where the destination listens.
class ListRetrieve : public RetrieveProvider {
 public:
  int FillSOPClassUID(UID& uid) override { return FillStudyRootMoveUID(uid); }
  int AcceptRetrieve(PDU_Service*, DICOMCommandObject*, DICOMDataObject*) override { return Accept; }
  int SearchMatches(DICOMDataObject*, Array<DICOMDataObject*>& matches) override {
    for (const Instance& i : Instances) {
      DICOMDataObject* match = new DICOMDataObject;
      // The single NUL is right for the classes used here: 25 characters become 26. The instance
      // UIDs vary, so the next line checks their length.
      if (!i.sopClass.empty()) match->Push(TextElement(0x0008, 0x0016, i.sopClass + '\0'));
      match->Push(TextElement(0x0008, 0x0018, i.uid + (i.uid.size() % 2 ? std::string(1, '\0') : "")));
      matches.Add(match);
    }
    return Search;
  }
  // The object passes to the caller, but the handler is this provider's own member, reused for
  // each instance, and must not be deleted by the caller.
  int FetchInstance(DICOMDataObject* match, DICOMDataObject*& object, CStoreRQ*& handler) override {
    std::string uid = Trimmed(ValueOf(*match, 0x0008, 0x0018));
    std::string sopClass = Trimmed(ValueOf(*match, 0x0008, 0x0016));
    // A failed fetch may still leave an object behind: the provider destroys it.
    object = MakeImage(sopClass, uid);
    for (const Instance& i : Instances)
      if (i.uid == uid && i.fetchFails) return 0;
    // The handler takes its class from the object at hand, which lets one handler store CT and MR
    // in turn. It has to be set again for each fetch.
    storage.SetSOPClassUID(object);
    handler = &storage;
    return 1;
  }
  int ResolveDestination(const char* destination, std::string& callingTitle, std::string& host,
                         std::string& port) override {
    // Recorded before the refusal, so a test can see which title was asked for. Only the ten
    // characters of "STORE_DEST" are compared, so the longer "STORE_DESTINATIO" is known too,
    // while "ELSEWHERE" is not.
    Asked = destination;
    if (Port.empty() || Asked.compare(0, 10, "STORE_DEST") != 0) return 0;
    callingTitle = "PROVIDER";
    host = "127.0.0.1";
    port = Port;
    return 1;
  }

  std::vector<Instance> Instances;
  int Accept = 1;
  int Search = 1;
  std::string Port;
  std::string Asked;
  RunTimeClassStorage storage;
};

// One line per response: "status remaining completed failed warning".
class RecordingRetrieveUser : public RetrieveUser {
 public:
  int FillSOPClassUID(UID& uid) override { return FillStudyRootMoveUID(uid); }
  int OnResponse(DICOMCommandObject* response, DICOMDataObject*) override {
    if (response) Seen.push_back(Line(response));
    return 0;
  }
  // Static, so that ReadMoveResponses formats the responses it reads itself in the same way.
  static std::string Line(DICOMCommandObject* r) {
    // The longest line is four hex digits plus four times a space and five digits, 28 characters
    // and a NUL.
    char line[40];
    std::snprintf(line, sizeof line, "%04x %u %u %u %u", r->GetUInt16(0, 0x0900), r->GetUInt16(0, 0x1020),
                  r->GetUInt16(0, 0x1021), r->GetUInt16(0, 0x1022), r->GetUInt16(0, 0x1023));
    return line;
  }
  std::vector<std::string> Seen;
};

DICOMDataObject* StudyIdentifier() {
  DICOMDataObject* identifier = new DICOMDataObject;
  // The level is padded to six characters by hand; the UID below is left at its odd length of
  // seven.
  identifier->Push(TextElement(0x0008, 0x0052, "STUDY "));
  identifier->Push(TextElement(0x0020, 0x000D, "1.2.3.4"));
  return identifier;
}

const char kStudyRootMove[] = "1.2.840.10008.5.1.4.1.2.2.2";

// Checks the counts the user sees, the instances that reached the destination and the two AE
// titles used for the storage association.
TEST(RetrieveProvider, StoresEachMatchAndCountsTheSubOperations) {
  const std::vector<Instance> five = {{kCT, "1.2.3.1", false},
                                      {kCT, "1.2.3.2", false},
                                      {kMR, "1.2.3.3", false},
                                      {kCT, "1.2.3.4", false},
                                      {kMR, "1.2.3.5", false}};
  struct Case {
    const char* what;
    std::vector<Instance> instances;
    int failAt;
    bool acceptNone;
    std::vector<std::string> seen;
    std::vector<std::string> stored;
  };
  // In the case of five, the first store leaves 4 remaining and 1 completed. The second fails, and
  // the final b000 counts it together with the three untried ones: 4 failed. A fetch that fails or
  // a class that is refused adds one failure and the run goes on. A dropped match is not counted
  // at all, so three listed instances start as two.
  const std::vector<Case> cases = {
      {"every store succeeds",
       {five[0], five[1], five[2]},
       0,
       false,
       {"ff00 2 1 0 0", "ff00 1 2 0 0", "ff00 0 3 0 0", "0000 0 3 0 0"},
       {"1.2.3.1", "1.2.3.2", "1.2.3.3"}},
      {"the second store of five fails: the rest is not tried",
       five,
       2,
       false,
       {"ff00 4 1 0 0", "b000 0 1 4 0"},
       {"1.2.3.1", "1.2.3.2"}},
      {"the destination takes none of the classes",
       {five[0], five[1], five[2]},
       0,
       true,
       {"ff00 2 0 1 0", "ff00 1 0 2 0", "ff00 0 0 3 0", "b000 0 0 3 0"},
       {}},
      {"one fetch fails",
       {five[0], {kCT, "1.2.3.9", true}, five[2]},
       0,
       false,
       {"ff00 2 1 0 0", "ff00 1 1 1 0", "ff00 0 2 1 0", "b000 0 2 1 0"},
       {"1.2.3.1", "1.2.3.3"}},
      {"a match without SOP class is dropped",
       {five[0], {"", "1.2.3.8", false}, five[1]},
       0,
       false,
       {"ff00 1 1 0 0", "ff00 0 2 0 0", "0000 0 2 0 0"},
       {"1.2.3.1", "1.2.3.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Destination destination(c.failAt, c.acceptNone);
    Association a({kStudyRootMove});
    ASSERT_TRUE(a.Ready);
    ListRetrieve provider;
    provider.Instances = c.instances;
    provider.Port = destination.Listener.Port();
    a.ServeOne([&](PDU_Service* s, DICOMCommandObject* command) { return provider.Read(s, command); });
    RecordingRetrieveUser user;
    std::unique_ptr<DICOMDataObject> identifier(StudyIdentifier());
    // Unlike the query user, this Write returns 1 only for a successful final status. The first
    // digit tells them apart: "0000" expects 1, "b000" expects 0.
    EXPECT_EQ(c.seen.back()[0] == '0' ? 1 : 0, user.Write(&a.requestor, identifier.get(), "STORE_DEST"));
    a.Join();
    // The destination's thread has to end before Stored and the titles are compared.
    destination.Join();
    EXPECT_EQ(1, a.Served);
    EXPECT_EQ(c.seen, user.Seen);
    EXPECT_EQ(c.stored, destination.store.Stored);
    EXPECT_EQ("STORE_DEST", destination.Called);
    EXPECT_EQ("PROVIDER", destination.Calling);
  }
}

// The C-MOVE-RQ with a Move Destination of exactly these bytes (none: no element).
void SendMove(PDU_Service& requestor, const std::string* destination) {
  DICOMCommandObject command;
  UID move;
  FillStudyRootMoveUID(move);
  ASSERT_TRUE(StartRequest(command, CommandTag::kAffectedSOPClassUID, move, UIDForm::kExact, Command::kCMoveRQ,
                           kDataSetFollows));
  // A null pointer leaves the element out and an empty string sends it with length zero; the
  // provider answers these with c001 and c002.
  if (destination) command.Push(TextElement(0x0000, 0x0600, *destination));
  std::unique_ptr<DICOMDataObject> identifier(StudyIdentifier());
  ASSERT_EQ(1, SendCommandAndData(&requestor, command, identifier.get(), move));
}

// The lines of every response up to the final one.
std::vector<std::string> ReadMoveResponses(PDU_Service& requestor) {
  std::vector<std::string> seen;
  for (;;) {
    DICOMCommandObject* command = nullptr;
    DICOMDataObject* data = nullptr;
    if (!ReadResponse(&requestor, Command::kCMoveRSP, command, data)) break;
    seen.push_back(RecordingRetrieveUser::Line(command));
    // The status is read before the command that holds it is deleted.
    bool pending = IsPendingStatus(command->GetUInt16(0, 0x0900));
    delete command;
    delete data;
    if (!pending) break;
  }
  return seen;
}

TEST(RetrieveProvider, RefusalsCarryTheirStatusAndNoCounts) {
  const std::string sixteenSpaces(16, ' ');
  struct Case {
    const char* what;
    bool hasDestination;
    std::string destination;  // the element's bytes
    int accept, search;
    bool reachable;
    std::vector<Instance> instances;
    std::string seen;
  };
  // Each case passes the checks before its own, so its status points to one step. "Nothing
  // matches" uses a dead port on purpose: the answer is 0000 and not c005, which shows that no
  // connection is tried without matches.
  const std::vector<Case> cases = {
      {"no Move Destination", false, "", 1, 1, true, {}, "c001 0 0 0 0"},
      {"an empty Move Destination", true, "", 1, 1, true, {}, "c002 0 0 0 0"},
      {"a Move Destination of spaces", true, sixteenSpaces, 1, 1, true, {}, "c002 0 0 0 0"},
      {"an unknown destination", true, "ELSEWHERE ", 1, 1, true, {}, "c003 0 0 0 0"},
      {"AcceptRetrieve refuses", true, "STORE_DEST", 0, 1, true, {}, "c013 0 0 0 0"},
      {"SearchMatches fails", true, "STORE_DEST", 1, 0, true, {}, "c004 0 0 0 0"},
      {"the destination cannot be reached", true, "STORE_DEST", 1, 1, false, {{kCT, "1.2.3.1", false}}, "c005 0 0 0 0"},
      {"nothing matches", true, "STORE_DEST", 1, 1, false, {}, "0000 0 0 0 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Association a({kStudyRootMove});
    ASSERT_TRUE(a.Ready);
    ListRetrieve provider;
    provider.Accept = c.accept;
    provider.Search = c.search;
    provider.Instances = c.instances;
    if (c.reachable) {
      // The port must not be empty, or ResolveDestination would refuse and the later steps would
      // end in c003.
      provider.Port = "104";  // known, never dialled in these cases
    } else {
      LoopbackListener closed;  // a port nobody listens on once it is gone
      // The string is copied while the listener still exists; the scope then closes the socket, so
      // connecting to the port fails.
      provider.Port = closed.Port();
    }
    a.ServeOne([&](PDU_Service* s, DICOMCommandObject* command) { return provider.Read(s, command); });
    SendMove(a.requestor, c.hasDestination ? &c.destination : nullptr);
    EXPECT_EQ(std::vector<std::string>{c.seen}, ReadMoveResponses(a.requestor));
    a.Join();
    EXPECT_EQ(1, a.Served);
  }
}

// An AE title holds at most 16 characters. The 20 sent here are cut to "STORE_DESTINATIO" both for
// the lookup and for the called title of the storage association.
TEST(RetrieveProvider, ALongDestinationIsUsedAsItsFirstSixteenCharacters) {
  Destination destination(0, false);
  Association a({kStudyRootMove});
  ASSERT_TRUE(a.Ready);
  ListRetrieve provider;
  provider.Instances = {{kCT, "1.2.3.1", false}};
  provider.Port = destination.Listener.Port();
  a.ServeOne([&](PDU_Service* s, DICOMCommandObject* command) { return provider.Read(s, command); });
  const std::string twenty = "STORE_DESTINATION_20";
  SendMove(a.requestor, &twenty);
  EXPECT_EQ((std::vector<std::string>{"ff00 0 1 0 0", "0000 0 1 0 0"}), ReadMoveResponses(a.requestor));
  a.Join();
  destination.Join();
  EXPECT_EQ("STORE_DESTINATIO", provider.Asked);
  EXPECT_EQ("STORE_DESTINATIO", destination.Called);
}

// ---- The users against a peer that answers with the other command ----

// Answers on the C-FIND context with a C-MOVE-RSP.
class MoveOnFindContext final : public CMoveRSP {
 public:
  // The class decides the presentation context, and the C-FIND one is the only one this
  // association has, so the wrong command can be sent at all.
  int FillSOPClassUID(UID& uid) override { return FillStudyRootFindUID(uid); }
};

TEST(QueryRetrieveUsers, StopAtAResponseOfAnotherCommand) {
  Association a({"1.2.840.10008.5.1.4.1.2.2.1"});
  ASSERT_TRUE(a.Ready);
  MoveOnFindContext wrong;
  // A C-MOVE-RSP to a C-FIND-RQ.
  a.ServeOne([&](PDU_Service* s, DICOMCommandObject* command) {
    // The request's identifier is taken off the association before the answer is written.
    DICOMDataObject identifier;
    s->ReceiveMessage(&identifier);
    // Status 0 would be a plain success, so the command field is what makes the user return 0
    // without passing the response to OnResponse.
    return wrong.Write(s, command, 0, 0, 0, 0, 0);
  });
  RecordingQueryUser findUser;
  std::unique_ptr<DICOMDataObject> identifier(NameQuery());
  EXPECT_EQ(0, findUser.Write(&a.requestor, identifier.get()));
  a.Join();
  EXPECT_TRUE(findUser.Seen.empty());
}

// ff01 counts as pending just like ff00, so reading goes on after it. a702 is final and a failure:
// Write returns 0 and the fourth response never appears in Seen.
TEST(QueryRetrieveUsers, RetrieveUserEndsAtTheFirstFinalStatus) {
  Association a({kStudyRootMove});
  ASSERT_TRUE(a.Ready);
  class Mover final : public CMoveRSP {
    int FillSOPClassUID(UID& uid) override { return FillStudyRootMoveUID(uid); }
  } mover;
  // Two pending responses (the second with a warning status), a failure, then one more
  // response the user must not wait for.
  a.ServeOne([&](PDU_Service* s, DICOMCommandObject* command) {
    DICOMDataObject identifier;
    s->ReceiveMessage(&identifier);
    mover.Write(s, command, 0xFF00, 2, 1, 0, 0);
    mover.Write(s, command, 0xFF01, 1, 2, 0, 0);
    mover.Write(s, command, 0xA702, 0, 2, 1, 0);
    return mover.Write(s, command, 0x0000, 0, 3, 0, 0);
  });
  RecordingRetrieveUser user;
  std::unique_ptr<DICOMDataObject> identifier(StudyIdentifier());
  // The destination name has no effect here, because the serving function answers without looking
  // it up.
  EXPECT_EQ(0, user.Write(&a.requestor, identifier.get(), "ANYWHERE"));
  a.Join();
  EXPECT_EQ((std::vector<std::string>{"ff00 2 1 0 0", "ff01 1 2 0 0", "a702 0 2 1 0"}), user.Seen);
}

}  // namespace
