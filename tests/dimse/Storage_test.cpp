// The storage handlers, serving a real association, then storing on DCMTK's storescp.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "dimse/CommandSet.h"
#include "dimse/SOPClasses.h"
#include "dimse/Storage.h"
#include "dimse/Verification.h"
#include "tests/dimse/DimseTestSupport.h"

namespace {

const char kSecondaryCapture[] = "1.2.840.10008.5.1.4.1.1.7";
const char kCT[] = "1.2.840.10008.5.1.4.1.1.2";

TEST_F(Services, StandardStorageAnswersItsClassWithStatusZero) {
  SCStorage sender, receiver;
  std::unique_ptr<DICOMCommandObject> request = StoreRequest(sender, kSecondaryCapture);
  uint16_t id = request->GetUInt16(0x0000, 0x0110);
  DICOMDataObject received;
  EXPECT_EQ(receiver.Read(&acceptor, request.get(), &received), 1);
  EXPECT_EQ(ValueOf(received, 0x0010, 0x0010), "DOE^JANE");
  EXPECT_TRUE(IsEmpty(*request));

  DICOMCommandObject response;
  ASSERT_TRUE(requestor.ReceiveMessage(&response));
  EXPECT_EQ(response.GetUInt16(0x0000, 0x0100), Command::kCStoreRSP);
  EXPECT_EQ(response.GetUInt16(0x0000, 0x0120), id);
  EXPECT_EQ(response.GetUInt16(0x0000, 0x0900), 0);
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
  EXPECT_EQ(receiver.Read(&acceptor, request.get(), &received), 0);
  EXPECT_TRUE(acceptor.Sent.empty());
  // The data set is still waiting on the association.
  ASSERT_TRUE(acceptor.ReceiveMessage(&received));
  EXPECT_EQ(ValueOf(received, 0x0010, 0x0010), "DOE^JANE");
  EXPECT_EQ(receiver.Read(&acceptor, nullptr, &received), 0);
}

TEST_F(Services, RunTimeClassStorageWithoutClassAcceptsNothing) {
  RunTimeClassStorage receiver;
  UID uid("junk");
  EXPECT_EQ(receiver.FillSOPClassUID(uid), 1);
  EXPECT_EQ(uid.Length, 0u);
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
  EXPECT_EQ(uid.Length, 25u);
  // Through the response part the class is the same.
  UID again;
  static_cast<CStoreRSP&>(handler).FillSOPClassUID(again);
  EXPECT_EQ(again, uid);

  DICOMDataObject noClass;
  EXPECT_EQ(handler.SetSOPClassUID(&noClass), 0);
  EXPECT_EQ(handler.SetSOPClassUID(static_cast<DICOMDataObject*>(nullptr)), 0);
  EXPECT_EQ(handler.SetSOPClassUID(static_cast<const VR*>(nullptr)), 0);
  EXPECT_STREQ(handler.RunTimeUID.Chars(), kSecondaryCapture);  // unchanged by the failures

  // At most 63 bytes of an element count.
  std::unique_ptr<VR> longValue(TextElement(0x0008, 0x0016, std::string(70, '9')));
  EXPECT_EQ(handler.SetSOPClassUID(longValue.get()), 1);
  EXPECT_EQ(handler.RunTimeUID.Length, 63u);

  EXPECT_EQ(handler.SetSOPClassUID(UID(kCT)), 1);
  handler.FillStorageClassUID(uid);
  EXPECT_STREQ(uid.Chars(), kCT);
}

// Answers with a status of the test's choosing, noting the classes it stored.
struct RecordingAnyStorage : AnyClassStorage {
  uint16_t StoreObject(DICOMDataObject* data, PDU_Service*) override {
    char* text = data->GetText(0x0008, 0x0016, 64);
    Stored += text ? text : "";
    Stored += ";";
    delete[] text;
    return Status;
  }
  uint16_t Status = 0xB007;
  std::string Stored;
};

TEST_F(Services, AnyClassStorageAnswersEveryClassWithStoreObjectsStatus) {
  RecordingAnyStorage receiver;
  for (const char* sopClass : {kSecondaryCapture, kCT}) {
    SCOPED_TRACE(sopClass);
    RunTimeClassStorage sender;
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
  for (uint16_t status : std::initializer_list<uint16_t>{0x0000, 0xA700, 0xB000}) {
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
    EXPECT_EQ(served, 1);
  }
}

// ---------------------------------------------------------------------------------------
// C-ECHO and C-STORE WriteAndConfirm against DCMTK's storescp.
//
// storescp runs in its inetd form on a connection this test accepted on 127.0.0.1, so
// nothing listens beyond the loopback interface and there is no start-up to wait for:
// the association request is already queued on its standard input when it starts.

const char kStoreSCP[] = "/usr/bin/storescp";

// storescp serving one association on `fd`, writing what it receives into `directory`.
pid_t StartStoreSCP(int fd, const std::string& directory) {
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 0);
    dup2(fd, 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    execl(kStoreSCP, kStoreSCP, "--inetd", "-od", directory.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// The exit status of `pid`, waiting at most kTimeoutSeconds; a process still running
// then is killed and -1 returned.
int WaitFor(pid_t pid) {
  int status = 0;
  int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (handle >= 0) {
    pollfd p{handle, POLLIN, 0};
    int ready = poll(&p, 1, kTimeoutSeconds * 1000);
    close(handle);
    if (ready != 1) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
  }
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The names in a directory, joined by ";".
std::string Listing(const std::string& directory) {
  std::string names;
  if (DIR* d = opendir(directory.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names += std::string(e->d_name) + ";";
    closedir(d);
  }
  return names;
}

TEST(StoreSCP, EchoAndStoreAreConfirmed) {
  if (access(kStoreSCP, X_OK) != 0) GTEST_SKIP() << "storescp is not installed";
  char directoryTemplate[] = "/tmp/dimse-storescp-XXXXXX";
  ASSERT_NE(mkdtemp(directoryTemplate), nullptr);
  const std::string directory = directoryTemplate;

  LoopbackListener listener;
  ASSERT_FALSE(listener.Port().empty());
  pid_t server = -1;
  std::thread serve([&] {
    int fd = listener.AcceptOne();
    if (fd < 0) return;
    server = StartStoreSCP(fd, directory);
    close(fd);
  });
  PDU_Service association;
  association.link.SetTimeout(kTimeoutSeconds);
  association.SetApplicationContext("1.2.840.10008.3.1.1.1");
  association.SetCallingAE("DIMSETEST");
  association.SetCalledAE("STORESCP");
  association.AddAbstractSyntax("1.2.840.10008.1.1");
  association.AddAbstractSyntax("1.2.840.10008.5.1.4.1.1.7");
  int associated = association.RequestAssociation("127.0.0.1", listener.Port().c_str());
  serve.join();
  ASSERT_GT(server, 0);

  if (associated) {
    Verification echo;
    EXPECT_EQ(echo.WriteAndConfirm(&association), 1);
    SCStorage store;
    std::unique_ptr<DICOMDataObject> image(MakeImage("1.2.840.10008.5.1.4.1.1.7", "1.2.826.0.1.3680043.2.1"));
    EXPECT_EQ(store.WriteAndConfirm(&association, image.get()), 1);
    association.CloseAssociation();
  }
  EXPECT_EQ(WaitFor(server), 0);
  EXPECT_TRUE(associated);

  // storescp names the file after the SOP Instance UID it was given as (0000,1000).
  std::string names = Listing(directory);
  EXPECT_NE(names.find("1.2.826.0.1.3680043.2.1;"), std::string::npos) << names;
  std::system(("rm -rf '" + directory + "'").c_str());
}

}  // namespace
