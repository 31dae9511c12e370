// What the transport settings give each side's engines, the TLS contexts made for the
// gateway's return gateway (which plays the sides the other way round), and the lines
// of a wait that ran out, printed only when -w was given.

#include "tool/Transport.h"

#include <gtest/gtest.h>

#include <string>

#include "ToolTestSupport.h"
#include "tests/net/TlsTestSupport.h"
#include "tool/ToolEngine.h"

namespace {

class TransportSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { Transport = TransportSettings(); }
  void TearDown() override { Transport = TransportSettings(); }
};

TEST_F(TransportSettingsTest, WithoutOptionsEveryEngineKeepsTheBaseWaitsAndLengths) {
  ToolEngine plain;
  for (TransportSide side :
       {TransportSide::kRemote, TransportSide::kListen, TransportSide::kReturnListen, TransportSide::kReturnRemote}) {
    ToolEngine engine(side);
    bool accepts = side == TransportSide::kListen || side == TransportSide::kReturnListen;
    EXPECT_EQ(engine.link.TimeOut, plain.link.TimeOut);
    EXPECT_EQ(engine.link.ConnectTimeOut, plain.link.ConnectTimeOut);
    // An accepting side drops a caller that has not sent its request within 30 s.
    EXPECT_EQ(engine.AssociationTimeOut, accepts ? PDU_Service::kServerAssociationTimeOut : 0);
    EXPECT_EQ(engine.AnnouncedMaxLength, PDU_Service::kEngineMaxLength);
    EXPECT_EQ(engine.MaxSentLength, 0u);
    EXPECT_EQ(engine.MaxReceivedLength, 0u);
    EXPECT_FALSE(engine.link.UsesTls());
    EXPECT_STREQ(engine.link.ListenHost, "");
  }
}

TEST_F(TransportSettingsTest, OptionsReachTheEnginesOfTheSidesTheyConcern) {
  ASSERT_TRUE(TakeTimeOutOption("4,5,6", "-w"));
  ASSERT_TRUE(TakePDULengthOption("32768", "-u"));
  ASSERT_TRUE(TakeListenAddressOption("::1", "-b"));
  for (TransportSide side : {TransportSide::kRemote, TransportSide::kListen}) {
    ToolEngine engine(side);
    EXPECT_EQ(engine.link.ConnectTimeOut, 4);
    EXPECT_EQ(engine.AssociationTimeOut, 5);
    EXPECT_EQ(engine.link.TimeOut, 6);
    EXPECT_EQ(engine.AnnouncedMaxLength, 32768u);
    EXPECT_EQ(engine.MaxSentLength, 32768u);
    EXPECT_EQ(engine.MaxReceivedLength, 32768u);
    EXPECT_STREQ(engine.link.ListenHost, side == TransportSide::kListen ? "::1" : "");
  }
  Socket listener;
  ApplyListenAddress(listener);
  EXPECT_STREQ(listener.ListenHost, "::1");
}

TEST_F(TransportSettingsTest, TheReturnGatewayTakesEachSideOnTheOtherSidesTerms) {
  SKIP_WITHOUT_CERTIFICATES();
  // The remote node speaks TLS and gives its client certificate; the callers speak TLS
  // with a server certificate and trust the test CA.
  std::string remote = "remote.ca=" + TestCertificates::File("ca.pem") +
                       ",remote.cert=" + TestCertificates::File("client.pem") +
                       ",remote.key=" + TestCertificates::File("client.key");
  std::string listen = "listen.ca=" + TestCertificates::File("ca.pem") +
                       ",listen.cert=" + TestCertificates::File("server.pem") +
                       ",listen.key=" + TestCertificates::File("server.key");
  ASSERT_TRUE(TakeTlsOption((remote + "," + listen).c_str(), "-z"));
  ASSERT_TRUE(PrepareTransport(true, true, true));
  ASSERT_NE(Transport.ReturnListenContext, nullptr);
  ASSERT_NE(Transport.ReturnRemoteContext, nullptr);
  EXPECT_EQ(Transport.ReturnListenContext->Role(), TlsRole::kServer);
  EXPECT_EQ(Transport.ReturnRemoteContext->Role(), TlsRole::kClient);
  EXPECT_EQ(Transport.Remote.Context->Role(), TlsRole::kClient);
  EXPECT_EQ(Transport.Listen.Context->Role(), TlsRole::kServer);
  ToolEngine returning(TransportSide::kReturnListen);
  EXPECT_TRUE(returning.link.UsesTls());

  // A remote side without a certificate of its own cannot take the return gateway's
  // callers over TLS, and the gateway does not start.
  Transport = TransportSettings();
  ASSERT_TRUE(TakeTlsOption(("remote.ca=" + TestCertificates::File("ca.pem")).c_str(), "-z"));
  std::string err = Stderr([] { EXPECT_FALSE(PrepareTransport(true, true, true)); });
  EXPECT_EQ(err, "TLS: return gateway, remote side: a TLS server needs its certificate and key (cert=FILE,key=FILE)\n");
  EXPECT_TRUE(PrepareTransport(true, true, false));
}

TEST_F(TransportSettingsTest, AWaitThatRanOutIsPrintedOnlyWithTimeOutsGiven) {
  ToolEngine engine(TransportSide::kRemote);
  EXPECT_EQ(Stderr([&] { engine.WaitRanOut(PDU_Service::Wait::kDimse, 300); }), "");
  ASSERT_TRUE(TakeTimeOutOption("7", "-w"));
  EXPECT_EQ(Stderr([&] { engine.WaitRanOut(PDU_Service::Wait::kConnect, 7); }),
            "connect time-out: no connection within 7 s\n");
  EXPECT_EQ(Stderr([&] { engine.WaitRanOut(PDU_Service::Wait::kAssociation, 7); }),
            "association time-out: no association exchange within 7 s\n");
  EXPECT_EQ(Stderr([&] { engine.WaitRanOut(PDU_Service::Wait::kDimse, 7); }),
            "DIMSE time-out: no message exchange within 7 s\n");
  EXPECT_EQ(Stderr([&] { engine.HandshakeFailed("expired: certificate has expired"); }),
            "TLS handshake failed: expired: certificate has expired\n");
}

}  // namespace
