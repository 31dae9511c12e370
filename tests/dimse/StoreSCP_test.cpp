// C-ECHO and C-STORE WriteAndConfirm against DCMTK's storescp.
//
// storescp runs in its inetd form on a connection this test accepted on 127.0.0.1, so
// nothing listens beyond the loopback interface and there is no start-up to wait for:
// the association request is already queued on its standard input when it starts.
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

#include "DimseTestSupport.h"
#include "dimse/SOPClasses.h"
#include "dimse/Storage.h"
#include "dimse/Verification.h"

namespace {

using namespace dimse_test;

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
