// The Verification service class, serving a real association.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "dimse/CommandSet.h"
#include "dimse/Verification.h"
#include "tests/dimse/DimseTestSupport.h"

namespace {

const char kVerification[] = "1.2.840.10008.1.1";
const char kSecondaryCapture[] = "1.2.840.10008.5.1.4.1.1.7";

// A command object from (element, text) pairs of group 0000.
std::unique_ptr<DICOMCommandObject> Command(std::initializer_list<std::pair<uint16_t, std::string>> elements) {
  // Elements are pushed in the order listed, so the cases below list them by ascending element
  // number.
  auto command = std::make_unique<DICOMCommandObject>();
  for (const auto& e : elements) command->Push(TextElement(0x0000, e.first, e.second));
  return command;
}

// Encodes a US value as two little-endian bytes, low byte first: 0x0030 becomes 30 00 and 0x0101
// becomes 01 01.
std::string U16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

TEST_F(Services, VerificationAnswersAnEchoRequest) {
  Verification client, server;
  ASSERT_TRUE(client.Write(&requestor));
  std::unique_ptr<DICOMCommandObject> request = NextRequest();
  EXPECT_EQ(server.Check(&acceptor, request.get()), 1);
  EXPECT_TRUE(acceptor.Sent.empty());  // a check sends nothing
  EXPECT_EQ(server.Read(&acceptor, request.get()), 1);
  // Reading a request it answers also uses it up, while the Check before it left the object whole
  // enough for Read to recognise.
  EXPECT_TRUE(IsEmpty(*request));

  DICOMCommandObject response;
  ASSERT_TRUE(requestor.ReceiveMessage(&response));
  // Before `::` the lookup considers no functions, so the helper `Command` above does not hide the
  // scope of this constant.
  EXPECT_EQ(response.GetUInt16(0x0000, 0x0100), Command::kCEchoRSP);
  EXPECT_EQ(response.GetUInt16(0x0000, 0x0900), 0);
  // A response of this class is recognised and not answered.
  EXPECT_EQ(client.Read(&requestor, &response), 1);
  // The one message is the echo request itself; an answer to the response would make it two.
  EXPECT_TRUE(requestor.Sent.size() == 1);
}

TEST_F(Services, VerificationLeavesOtherClassesAlone) {
  Verification server;
  // clang-format off
  const struct {
    const char* name;
    // Both UIDs have an odd length, 25 and 17 characters, so a NUL pads them to even. The
    // over-long value has 66 characters where a UID may have 64.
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
    // The same object goes through Check and then Read; both have to decline it, so that another
    // service class can be offered the command.
    EXPECT_EQ(server.Read(&acceptor, c.command.get()), 0);
  }
  EXPECT_TRUE(acceptor.Sent.empty());
}

TEST_F(Services, VerificationWriteAndConfirm) {
  Verification client, server;
  int served = 0;
  // WriteAndConfirm waits for the answer, so the acceptor has to run on a thread of its own.
  // `served` is read only after the join, which orders the two accesses.
  std::thread serve([&] {
    DICOMCommandObject request;
    if (acceptor.ReceiveMessage(&request)) served = server.Write(&acceptor, &request, TextElement(0, 0x0902, "OK"));
  });
  EXPECT_EQ(client.WriteAndConfirm(&requestor), 1);
  serve.join();
  EXPECT_EQ(served, 1);

  // An answer that is no C-ECHO-RSP does not confirm.
  std::thread wrong([&] {
    DICOMCommandObject request, answer;
    acceptor.ReceiveMessage(&request);
    // The status is 0, as in a successful echo; the command field alone makes this answer the
    // wrong one.
    answer.Push(UInt16Element(0, 0x0100, Command::kCStoreRSP));
    answer.Push(UInt16Element(0, 0x0900, 0));
    acceptor.SendCommand(&answer, UID(kVerification));
  });
  EXPECT_EQ(client.WriteAndConfirm(&requestor), 0);
  wrong.join();
}

}  // namespace
