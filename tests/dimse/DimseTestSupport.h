#pragma once
// Two association engines joined over the loopback interface, for driving the message
// classes without any other peer: the requestor proposes the abstract syntaxes a test
// names, the acceptor takes them, and either side can write while the other receives.
//
// Each engine also keeps a copy of every object it encodes, element by element as the
// writer built it, so a test can see lengths that the wire pads (an odd UID).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "core/VR.h"
#include "dimse/CStore.h"
#include "ul/PDU_Service.h"

// Every wait of a test is bounded by this many seconds.
constexpr int kTimeoutSeconds = 20;

struct ElementCopy {
  uint16_t Group;
  uint16_t Element;
  std::string Value;
};

struct EncodedMessage {
  int IsData;
  std::vector<ElementCopy> Elements;  // group lengths left out

  const ElementCopy* Find(uint16_t group, uint16_t element) const {
    for (const ElementCopy& e : Elements)
      if (e.Group == group && e.Element == element) return &e;
    return nullptr;
  }
};

class RecordingEngine : public PDU_Service {
 public:
  uint8_t EncodeMessage(DICOMObject* object, Buffer& target, const UID& abstractSyntax, int isData) override {
    if (object) {
      EncodedMessage copy{isData, {}};
      DICOMDataObject held;
      while (VR* v = object->Pop()) {
        if (v->Element != 0)
          copy.Elements.push_back(
              {v->Group, v->Element,
               std::string(static_cast<const char*>(v->Data ? v->Data : ""), v->Data ? v->Length : 0)});
        if (!held.Push(v)) delete v;
      }
      while (VR* v = held.Pop())
        if (!object->Push(v)) delete v;
      Sent.push_back(copy);
    }
    return PDU_Service::EncodeMessage(object, target, abstractSyntax, isData);
  }

  std::vector<EncodedMessage> Sent;
};

// The value bytes of an element as a string ("" when absent or empty).
inline std::string ValueOf(DICOMObject& object, uint16_t group, uint16_t element) {
  VR* v = object.GetVR(group, element);
  if (!v || !v->Data) return "";
  return std::string(static_cast<const char*>(v->Data), v->Length);
}

// A new element owning a copy of `text` (its length exactly that of the text).
inline VR* TextElement(uint16_t group, uint16_t element, const std::string& text) {
  VR* v = new VR(group, element, static_cast<uint32_t>(text.size()), true);
  if (!text.empty()) std::memcpy(v->Data, text.data(), text.size());
  v->Length = static_cast<uint32_t>(text.size());
  return v;
}

inline VR* UInt16Element(uint16_t group, uint16_t element, uint16_t value) {
  VR* v = new VR(group, element, 2, true);
  static_cast<unsigned char*>(v->Data)[0] = static_cast<unsigned char>(value);
  static_cast<unsigned char*>(v->Data)[1] = static_cast<unsigned char>(value >> 8);
  return v;
}

// A small image-like data object of the given SOP class and instance.
inline DICOMDataObject* MakeImage(const std::string& sopClass, const std::string& instance) {
  DICOMDataObject* image = new DICOMDataObject;
  image->Push(TextElement(0x0008, 0x0016, sopClass + (sopClass.size() % 2 ? std::string(1, '\0') : "")));
  image->Push(TextElement(0x0008, 0x0018, instance + (instance.size() % 2 ? std::string(1, '\0') : "")));
  image->Push(TextElement(0x0008, 0x0060, "OT"));
  image->Push(TextElement(0x0010, 0x0010, "DOE^JANE"));
  image->Push(TextElement(0x0010, 0x0020, "ID0001"));
  return image;
}

// A listening TCP socket on 127.0.0.1 at a port the system picks.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 1) != 0) return;
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = std::to_string(ntohs(address.sin_port));
  }
  ~LoopbackListener() {
    if (fd_ >= 0) close(fd_);
  }
  const std::string& Port() const { return port_; }
  // The next connection, waiting at most kTimeoutSeconds; -1 when none came.
  int AcceptOne() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kTimeoutSeconds * 1000) != 1) return -1;
    return accept(fd_, nullptr, nullptr);
  }

 private:
  int fd_ = -1;
  std::string port_;
};

// Two engines associated through 127.0.0.1, proposing `syntaxes`.
class AssociatedPair : public ::testing::Test {
 protected:
  void Associate(std::initializer_list<const char*> syntaxes) {
    LoopbackListener listener;
    ASSERT_FALSE(listener.Port().empty());
    requestor.link.SetTimeout(kTimeoutSeconds);
    acceptor.link.SetTimeout(kTimeoutSeconds);
    int accepted = 0;
    std::thread serve([&] {
      int fd = listener.AcceptOne();
      if (fd >= 0) accepted = acceptor.AcceptOnSocket(fd);
    });
    requestor.SetApplicationContext("1.2.840.10008.3.1.1.1");
    requestor.SetCallingAE("REQUESTOR");
    requestor.SetCalledAE("ACCEPTOR");
    for (const char* s : syntaxes) requestor.AddAbstractSyntax(s);
    int requested = requestor.RequestAssociation("127.0.0.1", listener.Port().c_str());
    serve.join();
    ASSERT_TRUE(requested);
    ASSERT_TRUE(accepted);
    acceptor.link.SetTimeout(kTimeoutSeconds);
  }

  void TearDown() override {
    // Neither side waits for the other's release.
    acceptor.link.Close();
    requestor.link.Close();
  }

  RecordingEngine requestor;
  RecordingEngine acceptor;
};

// Empties an object; true when it held nothing.
inline bool IsEmpty(DICOMObject& object) {
  VR* v = object.Pop();
  bool empty = v == nullptr;
  delete v;
  while ((v = object.Pop())) delete v;
  return empty;
}

// The association the service classes' tests (Verification, Storage) serve on.
class Services : public AssociatedPair {
 protected:
  // Verification, Secondary Capture Image Storage and CT Image Storage.
  void SetUp() override { Associate({"1.2.840.10008.1.1", "1.2.840.10008.5.1.4.1.1.7", "1.2.840.10008.5.1.4.1.1.2"}); }

  // The acceptor's next command.
  std::unique_ptr<DICOMCommandObject> NextRequest() {
    auto command = std::make_unique<DICOMCommandObject>();
    EXPECT_TRUE(acceptor.ReceiveMessage(command.get()));
    return command;
  }

  // A C-STORE-RQ of a small image of `sopClass` written by `sender`, as the acceptor
  // received it (its data set still waiting).
  std::unique_ptr<DICOMCommandObject> StoreRequest(CStoreRQ& sender, const char* sopClass) {
    std::unique_ptr<DICOMDataObject> image(MakeImage(sopClass, "1.2.3.4"));
    EXPECT_EQ(sender.Write(&requestor, image.get()), 1);
    return NextRequest();
  }
};
