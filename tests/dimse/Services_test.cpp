// The service classes: Verification, the storage handlers and the fixed UID answers,
// each serving a real association.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "DimseTestSupport.h"
#include "dimse/CommandSet.h"
#include "dimse/SOPClasses.h"
#include "dimse/Storage.h"
#include "dimse/Verification.h"

namespace {

using namespace dimse_test;

// The three UIDs have odd lengths, 17, 25 and 25 characters. DICOM values have even length, so
// inside messages they carry one trailing NUL, which the expected values below spell out.
const char kVerification[] = "1.2.840.10008.1.1";
const char kSecondaryCapture[] = "1.2.840.10008.5.1.4.1.1.7";
const char kCT[] = "1.2.840.10008.5.1.4.1.1.2";

// A command object from (element, text) pairs of group 0000.
std::unique_ptr<DICOMCommandObject> Command(std::initializer_list<std::pair<uint16_t, std::string>> elements) {
  auto command = std::make_unique<DICOMCommandObject>();
  // The text goes in as raw bytes with no padding added here, so callers append their own NUL and
  // encode numbers with U16.
  for (const auto& e : elements) command->Push(TextElement(0x0000, e.first, e.second));
  return command;
}

// Command sets are little endian, so the low byte comes first: 0x0030 becomes the bytes 30 00. The
// braces build the string from two characters, which keeps zero bytes that a C string would end
// at.
std::string U16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// The test is destructive: popped elements belong to the caller and are deleted, so the object is
// empty afterwards whatever the answer. Call it only when the contents are no longer needed.
bool IsEmpty(DICOMObject& object) {
  VR* v = object.Pop();
  bool empty = v == nullptr;
  delete v;
  while ((v = object.Pop())) delete v;
  return empty;
}

// Google Test builds a new fixture for each test, so the association and the Sent records checked
// below start afresh every time.
class Services : public AssociatedPair {
 protected:
  // A DICOM message travels on a presentation context negotiated for its class, so a test that
  // sends a further class needs it added to this list.
  void SetUp() override { Associate({kVerification, kSecondaryCapture, kCT}); }

  // The acceptor's next command.
  std::unique_ptr<DICOMCommandObject> NextRequest() {
    auto command = std::make_unique<DICOMCommandObject>();
    // EXPECT_TRUE does not stop the test, so after a failed receive the caller still gets a valid,
    // though possibly empty, command.
    EXPECT_TRUE(acceptor.ReceiveMessage(command.get()));
    return command;
  }

  // A C-STORE-RQ of a small image of `sopClass` written by `sender`, as the acceptor
  // received it (its data set still waiting).
  std::unique_ptr<DICOMCommandObject> StoreRequest(CStoreRQ& sender, const char* sopClass) {
    std::unique_ptr<DICOMDataObject> image(MakeImage(sopClass, "1.2.3.4"));
    // Write sends the command and then the image, but only the command is received below. That
    // lets a test see whether a handler fetches the data set itself. The image is still owned here
    // and is freed on return.
    EXPECT_EQ(sender.Write(&requestor, image.get()), 1);
    return NextRequest();
  }
};

// ---------------------------------------------------------------------------------------
// Verification

TEST_F(Services, VerificationAnswersAnEchoRequest) {
  Verification client, server;
  ASSERT_TRUE(client.Write(&requestor));
  std::unique_ptr<DICOMCommandObject> request = NextRequest();
  // Check only tells whether the request belongs to this class. It must leave the command intact,
  // because Read needs the same elements just after.
  EXPECT_EQ(server.Check(&acceptor, request.get()), 1);
  EXPECT_TRUE(acceptor.Sent.empty());  // a check sends nothing
  EXPECT_EQ(server.Read(&acceptor, request.get()), 1);
  // Read takes the elements out of a request it serves, so anything needed from the request must
  // be fetched beforehand.
  EXPECT_TRUE(IsEmpty(*request));

  DICOMCommandObject response;
  ASSERT_TRUE(requestor.ReceiveMessage(&response));
  EXPECT_EQ(response.GetUInt16(0x0000, 0x0100), Command::CEchoRSP);
  EXPECT_EQ(response.GetUInt16(0x0000, 0x0900), 0);
  // A response of this class is recognised and not answered.
  EXPECT_EQ(client.Read(&requestor, &response), 1);
  // The one entry is the echo request. A second would mean the response had itself been answered,
  // and two peers could then go on replying to each other.
  EXPECT_TRUE(requestor.Sent.size() == 1);
}

TEST_F(Services, VerificationLeavesOtherClassesAlone) {
  Verification server;
  // clang-format off
  const struct {
    // Each row breaks one condition: the wrong class, no class at all, a class of 66 characters
    // where a UID may have 64, or the right class with a command other than C-ECHO-RQ.
    const char* name;
    std::unique_ptr<DICOMCommandObject> command;
  } cases[] = {
    {"C-ECHO-RQ of another class", Command({{0x0002, kSecondaryCapture + std::string(1, '\0')},
                                            {0x0100, U16(0x0030)}, {0x0110, U16(1)}, {0x0800, U16(0x0101)}})},
    {"no (0000,0002)",             Command({{0x0100, U16(0x0030)}, {0x0110, U16(1)}})},
    {"over-long (0000,0002)",      Command({{0x0002, std::string(66, '1')}, {0x0100, U16(0x0030)}})},
    {"C-STORE-RQ of Verification", Command({{0x0002, std::string(kVerification) + '\0'},
                                            {0x0100, U16(0x0001)}, {0x0800, U16(0x0102)}})},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server.Check(&acceptor, c.command.get()), 0);
    // Read must refuse by itself what Check refuses, since callers may go straight to Read.
    EXPECT_EQ(server.Read(&acceptor, c.command.get()), 0);
  }
  EXPECT_TRUE(acceptor.Sent.empty());
}

TEST_F(Services, VerificationWriteAndConfirm) {
  Verification client, server;
  int served = 0;
  // WriteAndConfirm waits for the reply on this thread, so the other end has to be served from a
  // second one.
  std::thread serve([&] {
    DICOMCommandObject request;
    // The last argument adds an element to the response, here (0000,0902), which must not disturb
    // the confirmation.
    if (acceptor.ReceiveMessage(&request)) served = server.Write(&acceptor, &request, TextElement(0, 0x0902, "OK"));
  });
  EXPECT_EQ(client.WriteAndConfirm(&requestor), 1);
  // The join comes before served is read, as the other thread writes that variable without a lock.
  serve.join();
  EXPECT_EQ(served, 1);

  // An answer that is no C-ECHO-RSP does not confirm.
  std::thread wrong([&] {
    DICOMCommandObject request, answer;
    acceptor.ReceiveMessage(&request);
    // The status is 0 as in a good answer, so the command field alone must make the client refuse
    // it.
    answer.Push(UInt16Element(0, 0x0100, Command::CStoreRSP));
    answer.Push(UInt16Element(0, 0x0900, 0));
    acceptor.SendCommand(&answer, UID(kVerification));
  });
  EXPECT_EQ(client.WriteAndConfirm(&requestor), 0);
  wrong.join();
}

// ---------------------------------------------------------------------------------------
// Storage handlers

TEST_F(Services, StandardStorageAnswersItsClassWithStatusZero) {
  SCStorage sender, receiver;
  std::unique_ptr<DICOMCommandObject> request = StoreRequest(sender, kSecondaryCapture);
  // The message ID is saved now because Read empties the request. The response must repeat it in
  // (0000,0120).
  uint16_t id = request->GetUInt16(0x0000, 0x0110);
  DICOMDataObject received;
  // Read does the whole exchange: it matches the class, receives the waiting data set into
  // received and sends the response.
  EXPECT_EQ(receiver.Read(&acceptor, request.get(), &received), 1);
  EXPECT_EQ(ValueOf(received, 0x0010, 0x0010), "DOE^JANE");
  EXPECT_TRUE(IsEmpty(*request));

  DICOMCommandObject response;
  ASSERT_TRUE(requestor.ReceiveMessage(&response));
  EXPECT_EQ(response.GetUInt16(0x0000, 0x0100), Command::CStoreRSP);
  EXPECT_EQ(response.GetUInt16(0x0000, 0x0120), id);
  EXPECT_EQ(response.GetUInt16(0x0000, 0x0900), 0);
  // The instance UID has 7 characters and one NUL. The explicit length 8 keeps that NUL in the
  // expected string.
  EXPECT_EQ(ValueOf(response, 0x0000, 0x1000), std::string("1.2.3.4\0", 8));
  // The response itself is recognised by the sending handler and not answered.
  DICOMDataObject none;
  EXPECT_EQ(sender.Read(&requestor, &response, &none), 1);
  EXPECT_EQ(requestor.Sent.size(), 2u);  // the request and its image only
}

TEST_F(Services, StandardStorageIgnoresAnotherClass) {
  SCStorage sender;
  CTStorage receiver;  // "...1.1.2" against "...1.1.7": one character apart
  std::unique_ptr<DICOMCommandObject> request = StoreRequest(sender, kSecondaryCapture);
  DICOMDataObject received;
  // The class is compared before the data set is fetched. Were it fetched first, a refusal would
  // lose the image for the next handler to be tried.
  EXPECT_EQ(receiver.Read(&acceptor, request.get(), &received), 0);
  EXPECT_TRUE(acceptor.Sent.empty());
  // The data set is still waiting on the association.
  ASSERT_TRUE(acceptor.ReceiveMessage(&received));
  EXPECT_EQ(ValueOf(received, 0x0010, 0x0010), "DOE^JANE");
  // A null command is refused with 0.
  EXPECT_EQ(receiver.Read(&acceptor, nullptr, &received), 0);
}

TEST_F(Services, RunTimeClassStorageWithoutClassAcceptsNothing) {
  RunTimeClassStorage receiver;
  // The UID starts with text in it to show that an unset class overwrites old contents instead of
  // leaving them.
  UID uid("junk");
  EXPECT_EQ(receiver.FillSOPClassUID(uid), 1);
  EXPECT_EQ(uid.Length, 0u);
  // All 65 bytes are compared, so remains of the old text beyond the first NUL would be noticed
  // too.
  EXPECT_EQ(std::string(uid.Text, 65), std::string(65, '\0'));

  SCStorage sender;
  std::unique_ptr<DICOMCommandObject> request = StoreRequest(sender, kSecondaryCapture);
  DICOMDataObject received;
  EXPECT_EQ(receiver.Read(&acceptor, request.get(), &received), 0);
  EXPECT_TRUE(acceptor.Sent.empty());
}

TEST(RunTimeClassStorage, SetSOPClassUIDForms) {
  RunTimeClassStorage handler;
  UID uid;
  std::unique_ptr<DICOMDataObject> image(MakeImage(kSecondaryCapture, "1.2.3.4"));  // NUL-padded to 26
  EXPECT_EQ(handler.SetSOPClassUID(image.get()), 1);
  handler.FillSOPClassUID(uid);
  EXPECT_STREQ(uid.Chars(), kSecondaryCapture);
  // The padding NUL is dropped: the 26 bytes in the image become a UID of 25 characters.
  EXPECT_EQ(uid.Length, 25u);
  // Through the response part the class is the same.
  UID again;
  static_cast<CStoreRSP&>(handler).FillSOPClassUID(again);
  EXPECT_EQ(again, uid);

  DICOMDataObject noClass;
  EXPECT_EQ(handler.SetSOPClassUID(&noClass), 0);
  // The casts choose the overload, since a bare nullptr would fit more than one pointer type.
  EXPECT_EQ(handler.SetSOPClassUID(static_cast<DICOMDataObject*>(nullptr)), 0);
  EXPECT_EQ(handler.SetSOPClassUID(static_cast<const VR*>(nullptr)), 0);
  EXPECT_STREQ(handler.RunTimeUID.Chars(), kSecondaryCapture);  // unchanged by the failures

  // At most 63 bytes of an element count.
  std::unique_ptr<VR> longValue(TextElement(0x0008, 0x0016, std::string(70, '9')));
  // Too long a value is cut and still reported as success: 70 digits go in and 63 are kept.
  EXPECT_EQ(handler.SetSOPClassUID(longValue.get()), 1);
  EXPECT_EQ(handler.RunTimeUID.Length, 63u);

  EXPECT_EQ(handler.SetSOPClassUID(UID(kCT)), 1);
  handler.FillStorageClassUID(uid);
  EXPECT_STREQ(uid.Chars(), kCT);
}

// Answers with a status of the test's choosing, noting the classes it stored.
struct RecordingAnyStorage : AnyClassStorage {
  // Read calls this once the data set has arrived and puts the returned value into the response as
  // its status.
  uint16_t StoreObject(DICOMDataObject* data, PDU_Service*) override {
    char* text = data->GetText(0x0008, 0x0016, 64);
    Stored += text ? text : "";
    Stored += ";";
    // GetText hands over an array that the caller frees. It may be null when the element is
    // absent, which delete[] accepts.
    delete[] text;
    return Status;
  }
  // The default is not zero, so a handler that ignored StoreObject and answered 0 would be caught.
  uint16_t Status = 0xB007;
  std::string Stored;
};

TEST_F(Services, AnyClassStorageAnswersEveryClassWithStoreObjectsStatus) {
  RecordingAnyStorage receiver;
  for (const char* sopClass : {kSecondaryCapture, kCT}) {
    SCOPED_TRACE(sopClass);
    RunTimeClassStorage sender;
    // The class must be set before the request is written, because a sender without one has no UID
    // to put in it.
    sender.SetSOPClassUID(UID(sopClass));
    std::unique_ptr<DICOMCommandObject> request = StoreRequest(sender, sopClass);
    DICOMDataObject received;
    EXPECT_EQ(receiver.Read(&acceptor, request.get(), &received), 1);

    DICOMCommandObject response;
    ASSERT_TRUE(requestor.ReceiveMessage(&response));
    EXPECT_EQ(response.GetUInt16(0x0000, 0x0900), 0xB007);
    EXPECT_EQ(ValueOf(response, 0x0000, 0x0002), std::string(sopClass) + '\0');
  }
  EXPECT_EQ(receiver.Stored, std::string(kSecondaryCapture) + ";" + kCT + ";");
}

TEST_F(Services, StoreWriteAndConfirmNeedsStatusZero) {
  RecordingAnyStorage receiver;
  // One success, one failure and one warning: even the warning 0xB000 counts as not confirmed.
  for (uint16_t status : {0x0000, 0xA700, 0xB000}) {
    SCOPED_TRACE(status);
    receiver.Status = status;
    int served = 0;
    std::thread serve([&] {
      DICOMCommandObject request;
      DICOMDataObject data;
      if (acceptor.ReceiveMessage(&request)) served = receiver.Read(&acceptor, &request, &data);
    });
    SCStorage sender;
    std::unique_ptr<DICOMDataObject> image(MakeImage(kSecondaryCapture, "1.2.3.4"));
    EXPECT_EQ(sender.WriteAndConfirm(&requestor, image.get()), status == 0 ? 1 : 0);
    serve.join();
    // Read gives 1 for a request it has answered, whatever the status. Only the sender learns from
    // the status that the store failed.
    EXPECT_EQ(served, 1);
  }
}

// ---------------------------------------------------------------------------------------
// Fixed UID answers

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
  // These UIDs come from free functions, so the rows hold function pointers in place of handlers.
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
    // The request and response bases are asked separately, since sending and answering each take
    // the class from their own side.
    EXPECT_EQ(static_cast<CStoreRQ*>(row.handler)->FillSOPClassUID(asRequest), 1);
    EXPECT_EQ(static_cast<CStoreRSP*>(row.handler)->FillSOPClassUID(asResponse), 1);
    EXPECT_STREQ(asRequest.Chars(), row.text);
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
  // The cast picks the response side, whose UID must equal the one FillVerificationUID gives.
  EXPECT_EQ(static_cast<CEchoRSP&>(verification).FillSOPClassUID(uid), 1);
  EXPECT_STREQ(uid.Chars(), "1.2.840.10008.1.1");
}

}  // namespace
