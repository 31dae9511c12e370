/*
 * Checks how association request and answer PDUs are turned into bytes and back, against byte
 * tables laid out by hand. Requests and answers are filled through their setters and written into
 * a WireBuffer, whose Out is compared. The other way, bytes go into its In, the type byte is taken
 * first and Read decodes the rest. Unread then shows whether the reader stopped exactly at the end
 * of the PDU. The later tests feed damaged, oversized or truncated PDUs, and the last one watches
 * the counter that context identifiers are drawn from.
 */
#include "ul/AAssociate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/UniqueID.h"
#include "tests/ul/WireBufferTestSupport.h"

namespace {

// The lengths of these five strings (21, 17, 17, 34 and 12) are built into the byte tables below,
// in the item headers and in the enclosing lengths. Changing one means recomputing each length
// around it.
const char kAppContext[] = "1.2.840.10008.3.1.1.1";
const char kVerification[] = "1.2.840.10008.1.1";
const char kImplicitLE[] = "1.2.840.10008.1.2";
const char kImplClass[] = "1.2.3.4.5.6.7.8.9.2468.7.531.202.7";
const char kImplVersion[] = "2.9.03/WIN32";

// clang-format off
// The echo client's request: one context proposing verification in implicit VR little
// endian, and our implementation's user information.
const Bytes kEchoRequest = Join({
  {0x01, 0x00},                         //   0: PDU type 1, reserved
  {0x00, 0x00, 0x00, 0xD1},             //   2: PDU length 209
  {0x00, 0x01},                         //   6: protocol version 1
  {0x00, 0x00},                         //   8: reserved
  Text("ECHOSCP         "),             //  10: called AE title
  Text("DICOMTK         "),             //  26: calling AE title
  Fill(32, 0x00),                       //  42: reserved
  {0x10, 0x00, 0x00, 0x15},             //  74: application context item, length 21
  Text("1.2.840.10008.3.1.1.1"),        //  78:   name
  {0x20, 0x00, 0x00, 0x2E},             //  99: presentation context item, length 46
  {0x01},                               // 103:   presentation context ID 1
  {0x00, 0x00, 0x00},                   // 104:   reserved
  {0x30, 0x00, 0x00, 0x11},             // 107:   abstract syntax sub-item, length 17
  Text("1.2.840.10008.1.1"),            // 111:     UID
  {0x40, 0x00, 0x00, 0x11},             // 128:   transfer syntax sub-item, length 17
  Text("1.2.840.10008.1.2"),            // 132:     UID
  {0x50, 0x00, 0x00, 0x3E},             // 149: user information item, length 62
  {0x51, 0x00, 0x00, 0x04},             // 153:   maximum length sub-item, length 4
  {0x00, 0x00, 0x40, 0x00},             // 157:     16384
  {0x52, 0x00, 0x00, 0x22},             // 161:   implementation class UID, length 34
  Text("1.2.3.4.5.6.7.8.9.2468.7.531.202.7"), // 165
  {0x55, 0x00, 0x00, 0x0C},             // 199:   implementation version name, length 12
  Text("2.9.03/WIN32"),                 // 203..214
});

// The answer: context 1 accepted, context 3 refused (abstract syntax not supported) with
// an empty transfer syntax.
const Bytes kEchoAnswer = Join({
  {0x02, 0x00},                         //   0: PDU type 2, reserved
  {0x00, 0x00, 0x00, 0xC8},             //   2: PDU length 200
  {0x00, 0x01},                         //   6: protocol version 1
  {0x00, 0x00},                         //   8: reserved
  Text("ECHOSCP         "),             //  10: called AE title
  Text("DICOMTK         "),             //  26: calling AE title
  Fill(32, 0x00),                       //  42: reserved
  {0x10, 0x00, 0x00, 0x15},             //  74: application context item, length 21
  Text("1.2.840.10008.3.1.1.1"),        //  78:   name
  {0x21, 0x00, 0x00, 0x19},             //  99: answered context item, length 25
  {0x01, 0x00},                         // 103:   presentation context ID 1, reserved
  {0x00, 0x00},                         // 105:   result 0 (acceptance), reserved
  {0x40, 0x00, 0x00, 0x11},             // 107:   transfer syntax sub-item, length 17
  Text("1.2.840.10008.1.2"),            // 111:     UID
  {0x21, 0x00, 0x00, 0x08},             // 128: answered context item, length 8
  {0x03, 0x00},                         // 132:   presentation context ID 3, reserved
  {0x03, 0x00},                         // 134:   result 3 (abstract syntax not supported)
  {0x40, 0x00, 0x00, 0x00},             // 136:   transfer syntax sub-item, empty
  {0x50, 0x00, 0x00, 0x3E},             // 140: user information item, length 62
  {0x51, 0x00, 0x00, 0x04},             // 144:   maximum length sub-item, length 4
  {0x00, 0x00, 0x40, 0x00},             // 148:     16384
  {0x52, 0x00, 0x00, 0x22},             // 152:   implementation class UID, length 34
  Text("1.2.3.4.5.6.7.8.9.2468.7.531.202.7"), // 156
  {0x55, 0x00, 0x00, 0x0C},             // 190:   implementation version name, length 12
  Text("2.9.03/WIN32"),                 // 194..205
});
// clang-format on

void FillUserInfo(UserInformation& ui) {
  // 16384 is 0x00004000, the four value bytes of the maximum length sub-item in both tables and in
  // kMaxLengthItem. These three values make a user information item of length 8 + 38 + 16 = 62.
  ui.MaxLength.MaximumLengthReceived = 16384;
  ui.ImpClass.Set(kImplClass);
  ui.ImpVersion.Set(kImplVersion);
}

// Builds in memory what kEchoRequest spells out in bytes. Other tests take it as a valid starting
// point and change a single part, so a change here reaches them too.
AAssociateRQ EchoRequest() {
  AAssociateRQ rq;
  rq.SetCalledAE("ECHOSCP");
  rq.SetCallingAE("DICOMTK");
  rq.AppContext.Set(kAppContext);
  PresentationContext pc;
  pc.PresentationContextID = 1;
  pc.SetAbstractSyntax(UID(kVerification));
  pc.AddTransferSyntax(UID(kImplicitLE));
  rq.AddPresentationContext(pc);
  FillUserInfo(rq.UserInfo);
  return rq;
}

// A request PDU around the given items (everything after the 74-byte fixed part).
Bytes RequestWith(const Bytes& items) {
  // The PDU length leaves out the type, the reserved byte and the length field itself, 6 bytes in
  // all, so the 74-byte fixed part counts as 68. Empty items give the shortest request that still
  // reads.
  return Join({{0x01, 0x00},
               U32(68 + static_cast<uint32_t>(items.size())),
               {0x00, 0x01, 0x00, 0x00},
               Text("CALLED          "),
               Text("CALLING         "),
               Fill(32, 0),
               items});
}

// Reads a request from bytes as the engine does: type byte first.
int ReadRequest(const Bytes& bytes, AAssociateRQ& rq, WireBuffer& wire) {
  // Read expects the type byte to be gone already, because a receiver needs it to choose the PDU
  // class. The bytes therefore need at least one element, and tests for an answer PDU cannot use
  // this helper.
  wire.In = bytes;
  EXPECT_EQ(wire.ReadType(), 0x01);
  return rq.Read(wire);
}

// The length counts the sub-items without this item's own 4-byte header, and it is always
// consistent with them. A malformed case has to put its error inside the sub-items or write the
// header by hand.
Bytes UserInfoItem(const Bytes& subItems) {
  return Join({{0x50, 0x00}, U16(static_cast<uint32_t>(subItems.size())), subItems});
}

// Two nested lengths: the inner one is the UID alone, the outer one adds the 2 bytes of the inner
// length and the two role bytes. A UID of 17 characters gives 21 outside and 17 inside.
Bytes RoleItem(const std::string& uid, unsigned char scu, unsigned char scp) {
  return Join({{0x54, 0x00},
               U16(static_cast<uint32_t>(uid.size()) + 4),
               U16(static_cast<uint32_t>(uid.size())),
               Text(uid),
               {scu, scp}});
}

// Carries 16384, the same value FillUserInfo sets, so expected bytes built from this item match
// objects filled there.
const Bytes kMaxLengthItem = {0x51, 0x00, 0x00, 0x04, 0x00, 0x00, 0x40, 0x00};

// Pins the whole encoding. The lengths add up from the inside: the context is 4 + 21 + 21 = 46,
// and the PDU is 74 + 25 + 50 + 66 = 215 bytes, of which 6 are not counted in Length, leaving 209.
TEST(AAssociateRQ, EchoRequestHasTheDocumentedLengthsAndBytes) {
  AAssociateRQ rq = EchoRequest();
  // Size comes before the Length checks because it is what brings the nested Length fields up to
  // date.
  EXPECT_EQ(rq.Size(), 215u);
  EXPECT_EQ(rq.PresContexts[0].Length, 46);
  EXPECT_EQ(rq.UserInfo.Length, 62);
  EXPECT_EQ(rq.Length, 209u);

  WireBuffer wire;
  EXPECT_EQ(rq.Write(wire), 1);
  EXPECT_EQ(wire.Out, kEchoRequest);
  // Built whole and handed over in one send.
  EXPECT_EQ(wire.Sends, 1);
  // Whose failure fails the write.
  WireBuffer refusing;
  // With no send taken the encoding itself still works, so the 0 can only come from the hand-over.
  refusing.SendsTaken = 0;
  EXPECT_EQ(rq.Write(refusing), 0);
}

TEST(AAssociateRQ, ReadsTheEchoRequest) {
  AAssociateRQ rq;
  WireBuffer wire;
  ASSERT_EQ(ReadRequest(kEchoRequest, rq, wire), 1);
  // Nothing left over means the nested lengths led the reader exactly to the last of the 215
  // bytes.
  EXPECT_EQ(wire.Unread(), 0u);
  EXPECT_EQ(rq.Length, 209u);
  EXPECT_EQ(rq.ProtocolVersion, 1);
  // The padding is kept as part of the title, so code comparing titles has to allow for trailing
  // spaces.
  EXPECT_STREQ(rq.CalledApTitle, "ECHOSCP         ");
  EXPECT_STREQ(rq.CallingApTitle, "DICOMTK         ");
  EXPECT_TRUE(rq.AppContext.Value == kAppContext);
  ASSERT_EQ(rq.PresContexts.Count(), 1u);
  PresentationContext& pc = rq.PresContexts[0];
  EXPECT_EQ(pc.PresentationContextID, 1);
  EXPECT_EQ(pc.Length, 46);
  EXPECT_TRUE(pc.AbsSyntax.Value == kVerification);
  ASSERT_EQ(pc.TrnSyntax.Count(), 1u);
  EXPECT_TRUE(pc.TrnSyntax[0].Value == kImplicitLE);
  EXPECT_EQ(rq.UserInfo.MaxLength.MaximumLengthReceived, 16384u);
  EXPECT_TRUE(rq.UserInfo.ImpClass.Value == kImplClass);
  EXPECT_TRUE(rq.UserInfo.ImpVersion.Value == kImplVersion);

  // And what was read writes back byte for byte.
  WireBuffer again;
  rq.Write(again);
  EXPECT_EQ(again.Out, kEchoRequest);
}

// Reading a request does not clear the context list: the one context set beforehand and the one
// read make two. Whoever reuses a request object must empty the list first. An answer behaves
// differently, as the next test shows.
TEST(AAssociateRQ, ReadAppendsToTheContextsAlreadyHeld) {
  AAssociateRQ rq = EchoRequest();
  WireBuffer wire;
  ASSERT_EQ(ReadRequest(kEchoRequest, rq, wire), 1);
  EXPECT_EQ(rq.PresContexts.Count(), 2u);
}

TEST(AAssociateAC, WritesAndReadsTheAnswer) {
  AAssociateAC ac;
  ac.SetCalledAE("ECHOSCP");
  ac.SetCallingAE("DICOMTK");
  ac.AppContext.Set(kAppContext);
  PresentationContextAccept accepted;
  accepted.PresentationContextID = 1;
  accepted.Result = kContextAccepted;
  accepted.TrnSyntax.Set(kImplicitLE);
  ac.AddPresentationContextAccept(accepted);
  // No transfer syntax is set here. The sub-item is still written, with length 0, so the refused
  // context has length 4 + 4 = 8.
  PresentationContextAccept refused;
  refused.PresentationContextID = 3;
  refused.Result = kAbstractSyntaxNotSupported;
  ac.AddPresentationContextAccept(refused);
  FillUserInfo(ac.UserInfo);
  // 74 fixed bytes, 25 for the application context, 29 and 12 for the two answered contexts and 66
  // for the user information.
  EXPECT_EQ(ac.Size(), 206u);
  WireBuffer out;
  EXPECT_EQ(ac.Write(out), 1);
  EXPECT_EQ(out.Out, kEchoAnswer);
  EXPECT_EQ(out.Sends, 1);
  WireBuffer refusing;
  refusing.SendsTaken = 0;
  EXPECT_EQ(ac.Write(refusing), 0);

  // An answer read into an object that holds answered contexts replaces them.
  AAssociateAC in;
  // Two stale contexts go in first. Appending would leave four, and the identifier checks below
  // tell the new entries from the old ones, since a count of two alone would not.
  in.AddPresentationContextAccept(refused);
  in.AddPresentationContextAccept(refused);
  WireBuffer wire(kEchoAnswer);
  ASSERT_EQ(wire.ReadType(), 0x02);
  ASSERT_EQ(in.Read(wire), 1);
  EXPECT_EQ(wire.Unread(), 0u);
  ASSERT_EQ(in.PresContexts.Count(), 2u);
  EXPECT_EQ(in.PresContexts[0].PresentationContextID, 1);
  EXPECT_EQ(in.PresContexts[0].Result, kContextAccepted);
  EXPECT_EQ(in.PresContexts[0].Length, 25);
  EXPECT_TRUE(in.PresContexts[0].TrnSyntax.Value == kImplicitLE);
  EXPECT_EQ(in.PresContexts[1].PresentationContextID, 3);
  EXPECT_EQ(in.PresContexts[1].Result, kAbstractSyntaxNotSupported);
  EXPECT_EQ(in.PresContexts[1].TrnSyntax.Value.Length, 0u);
  EXPECT_TRUE(in.UserInfo.ImpVersion.Value == kImplVersion);
}

// An answered context's length field does not steer the reader. The items here hold only 29 bytes,
// so following the claimed 99 would run past the PDU. The result also shows that an answer without
// application context or user information is read successfully.
TEST(AAssociateAC, AnsweredContextLengthIsRecomputedNotTrusted) {
  // The wire says 99; the reader takes the fixed part and the one transfer syntax.
  Bytes items = Join({{0x21, 0x00, 0x00, 0x63, 0x01, 0x00, 0x00, 0x00}, UIDItemBytes(0x40, kImplicitLE)});
  // Request and answer share the layout of the fixed part, so changing the type byte is enough to
  // turn one into the other.
  Bytes pdu = RequestWith(items);
  pdu[0] = 0x02;
  AAssociateAC ac;
  WireBuffer wire(pdu);
  wire.ReadType();
  ASSERT_EQ(ac.Read(wire), 1);
  // The 8 is the identifier, result and two reserved bytes plus the 4-byte header of the transfer
  // syntax sub-item. The 17 is its UID.
  EXPECT_EQ(ac.PresContexts[0].Length, 8 + 17);
}

// padWithNUL is the value given to the global AETitlePadWithNUL while the titles are set.
struct TitleCase {
  int padWithNUL;
  const char* text;
  Bytes expected;  // the 16 bytes on the wire
};

// A title always fills 16 bytes on the wire: shorter text is padded, longer text is cut without an
// error.
TEST(AAssociateRQ, TitlesArePaddedAndCutTo16) {
  const TitleCase cases[] = {
      {0, "none", Join({Text("none"), Fill(12, ' ')})},
      {0, "ABCDEFGHIJKLMNOPQRST", Text("ABCDEFGHIJKLMNOP")},
      {0, "", Fill(16, ' ')},
      {1, "none", Join({Text("none"), Fill(12, 0)})},
      {1, "ABCDEFGHIJKLMNOPQRST", Text("ABCDEFGHIJKLMNOP")},
  };
  for (const TitleCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.padWithNUL ? " NUL" : " space"));
    AETitlePadWithNUL = c.padWithNUL;
    // The titles set here are longer than "none", so the setters below must overwrite the whole
    // field. Otherwise the end of the earlier name would show behind the new one.
    AAssociateRQ rq = EchoRequest();
    rq.SetCalledAE(c.text);
    rq.SetCallingAE(c.text);
    // Reset before Write on purpose: the padding is chosen when a title is set, not when it is
    // written. The reset also keeps the global from leaking into the tests that expect spaces.
    AETitlePadWithNUL = 0;
    // The title array has a 17th element for the terminator, needed because a title of 16
    // characters leaves no room for one inside the field.
    EXPECT_EQ(rq.CalledApTitle[16], 0);
    WireBuffer wire;
    rq.Write(wire);
    EXPECT_EQ(Bytes(wire.Out.begin() + 10, wire.Out.begin() + 26), c.expected);
    EXPECT_EQ(Bytes(wire.Out.begin() + 26, wire.Out.begin() + 42), c.expected);
  }
}

// The reader neither trims nor converts padding. Offsets 10 and 26 are where the called and the
// calling title start in the PDU.
TEST(AAssociateRQ, ReceivedTitlesAreKeptAsTheyArrived) {
  Bytes pdu = kEchoRequest;
  Bytes nulPadded = Join({Text("none"), Fill(12, 0)});
  std::copy(nulPadded.begin(), nulPadded.end(), pdu.begin() + 10);
  Bytes spacePadded = Join({Text("none"), Fill(12, ' ')});
  std::copy(spacePadded.begin(), spacePadded.end(), pdu.begin() + 26);
  AAssociateRQ rq;
  WireBuffer wire;
  ASSERT_EQ(ReadRequest(pdu, rq, wire), 1);
  // NUL padding ends the text at the first NUL; space padding stays part of it.
  EXPECT_STREQ(rq.CalledApTitle, "none");
  EXPECT_STREQ(rq.CallingApTitle, "none            ");
}

// The bytes of the sub-items and what the request should hold after reading them. roleUID is the
// one role selection that a read keeps.
struct UserInfoCase {
  const char* name;
  Bytes subItems;
  uint32_t maxLength;
  const char* implClass;
  const char* implVersion;
  const char* roleUID;
};

// Sub-items are taken in order until 0x53 turns up. That one ends the decoding, so known sub-items
// behind it are lost, yet the read still succeeds and the rest of the item is consumed.
TEST(AAssociateRQ, UserInformationSubItems) {
  const Bytes cls = UIDItemBytes(0x52, kImplClass);
  const Bytes ver = UIDItemBytes(0x55, kImplVersion);
  const Bytes unknown53 = {0x53, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x01};
  const Bytes unknown58 = Join({{0x58, 0x00, 0x00, 0x05}, Text("ABCDE")});
  const char* ct = "1.2.840.10008.5.1.4.1.1.2";
  const UserInfoCase cases[] = {
      {"all known", Join({kMaxLengthItem, cls, ver}), 16384, kImplClass, kImplVersion, ""},
      {"role selection between", Join({kMaxLengthItem, cls, RoleItem(ct, 1, 0), ver}), 16384, kImplClass, kImplVersion,
       ct},
      {"two role selections: the later one kept",
       Join({RoleItem(kVerification, 1, 1), RoleItem(ct, 0, 1), kMaxLengthItem, cls, ver}), 16384, kImplClass,
       kImplVersion, ct},
      {"0x53 first drops the rest", Join({unknown53, kMaxLengthItem, cls, ver}), 0, "", "", ""},
      {"0x53 after maximum length", Join({kMaxLengthItem, unknown53, cls, ver}), 16384, "", "", ""},
      {"0x58 last", Join({kMaxLengthItem, cls, ver, unknown58}), 16384, kImplClass, kImplVersion, ""},
  };
  for (const UserInfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The byte after the PDU belongs to the next one.
    Bytes pdu = Join({RequestWith(Join({UIDItemBytes(0x10, kAppContext), UserInfoItem(c.subItems)})), {0x99}});
    AAssociateRQ rq;
    WireBuffer wire;
    ASSERT_EQ(ReadRequest(pdu, rq, wire), 1);
    // One byte left is the 0x99 put behind the PDU. It holds in the 0x53 cases too, so the
    // sub-items that were not decoded were still skipped to the exact end.
    EXPECT_EQ(wire.Unread(), 1u);
    EXPECT_EQ(rq.UserInfo.MaxLength.MaximumLengthReceived, c.maxLength);
    EXPECT_TRUE(rq.UserInfo.ImpClass.Value == c.implClass);
    EXPECT_TRUE(rq.UserInfo.ImpVersion.Value == c.implVersion);
    EXPECT_TRUE(rq.UserInfo.SCPSCURole.SOPClassUID == c.roleUID);
    // Written back, the user information holds the three sub-items only.
    rq.Size();
    // A sub-item with no value keeps its 4-byte header. All known gives 8 + 4 + 34 + 4 + 12 = 62,
    // and with 0x53 first it is 8 + 4 + 4 = 16. A role selection that was read adds nothing,
    // because writing uses the separate Roles list.
    EXPECT_EQ(rq.UserInfo.Length, 8 + 4 + std::strlen(c.implClass) + 4 + std::strlen(c.implVersion));
  }
}

TEST(AAssociateRQ, RoleSelectionSubItemCodec) {
  RoleSelection role;
  role.SOPClassUID.Assign(kVerification);
  role.SCURole = 1;
  role.SCPRole = 0;
  // clang-format off
  const Bytes expected = Join({
    {0x54, 0x00},               // type, reserved
    {0x00, 0x15},               // item length 21
    {0x00, 0x11},               // UID length 17
    Text(kVerification),        // SOP class UID
    {0x01},                     // SCU role
    {0x00},                     // SCP role
  });
  // clang-format on
  WireBuffer out;
  role.Write(out);
  // A sub-item's Write only adds to the buffer, so the test must flush it. A whole PDU's Write
  // sends by itself.
  out.Flush();
  EXPECT_EQ(out.Out, expected);

  RoleSelection in;
  WireBuffer wire(expected);
  wire.ReadType();
  ASSERT_EQ(in.Read(wire), 1);
  EXPECT_TRUE(in.SOPClassUID == kVerification);
  EXPECT_EQ(in.SCURole, 1);
  // 2 bytes of UID length, 17 of UID and 2 of roles, the same count the sub-item carries on the
  // wire.
  EXPECT_EQ(in.Length, 21);
}

TEST(AAssociateRQ, ProposedRolesAreWrittenBetweenClassAndVersion) {
  // A C-GET requestor proposes one role selection per storage class; none leaves the
  // user information as before.
  const char* ct = "1.2.840.10008.5.1.4.1.1.2";
  const char* mr = "1.2.840.10008.5.1.4.1.1.4";
  struct Case {
    const char* name;
    std::vector<const char*> roles;
    Bytes subItems;
  } cases[] = {
      {"none", {}, Join({kMaxLengthItem, UIDItemBytes(0x52, kImplClass), UIDItemBytes(0x55, kImplVersion)})},
      {"two",
       {ct, mr},
       Join({kMaxLengthItem, UIDItemBytes(0x52, kImplClass), RoleItem(ct, 0, 1), RoleItem(mr, 0, 1),
             UIDItemBytes(0x55, kImplVersion)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserInformation info;
    FillUserInfo(info);
    for (const char* uid : c.roles) {
      RoleSelection role;
      role.SOPClassUID.Assign(uid);
      // SCURole is left at its initial 0. The expected bytes are therefore 0 and 1: the requestor
      // offers to act as provider, since in C-GET the objects are sent back to it.
      role.SCPRole = 1;
      info.Roles.push_back(role);
    }
    // Without roles the item takes 4 + 62 = 66 bytes. Each role with a 25-character UID adds 4 + 2
    // + 25 + 2 = 33, so the second case comes to 132.
    EXPECT_EQ(info.Size(), UserInfoItem(c.subItems).size());
    WireBuffer out;
    info.Write(out);
    out.Flush();
    EXPECT_EQ(out.Out, UserInfoItem(c.subItems));
  }
}

// 68 is what the fixed part needs after the length field: 2 + 2 + 16 + 16 + 32. A smaller length
// cannot hold it and fails, although the bytes themselves are present. At exactly 68 there are no
// items, and that is accepted.
TEST(AAssociateRQ, PDULengthBelow68FailsAndExactly68Reads) {
  for (uint32_t length : {0u, 67u, 68u}) {
    SCOPED_TRACE(length);
    Bytes pdu = RequestWith({});
    Bytes len = U32(length);
    std::copy(len.begin(), len.end(), pdu.begin() + 2);
    AAssociateRQ rq;
    WireBuffer wire;
    EXPECT_EQ(ReadRequest(pdu, rq, wire), length == 68 ? 1 : 0);
    EXPECT_EQ(rq.PresContexts.Count(), 0u);
  }
}

// The failure is reported only after the whole PDU is consumed, so the stream stands at the next
// PDU and a caller can still read from it. An unknown sub-item inside the user information is
// treated more mildly and does not fail the read.
TEST(AAssociateRQ, UnknownItemAtPDULevelFailsAfterSkippingThePDU) {
  // An abstract syntax item (0x30) where only 0x10, 0x20 and 0x50 belong.
  Bytes items =
      Join({UIDItemBytes(0x10, kAppContext), UIDItemBytes(0x30, kVerification), UserInfoItem(Join({kMaxLengthItem}))});
  Bytes pdu = Join({RequestWith(items), {0x05}});
  AAssociateRQ rq;
  WireBuffer wire;
  EXPECT_EQ(ReadRequest(pdu, rq, wire), 0);
  // The rest of the PDU was read; the next PDU's first byte was not.
  EXPECT_EQ(wire.Unread(), 1u);
  EXPECT_EQ(wire.ReadType(), 0x05);
}

// Of a 100-character value 64 are stored, but all 100 must be consumed. If the other 36 stayed in
// the stream, they would be taken for the next item's header. A good value follows each overlong
// one to show that the reader is still in step.
TEST(AAssociateRQ, OverlongValuesKeep64CharactersAndStayInStep) {
  const std::string longUID(100, '7');
  Bytes context = Join({{0x01, 0x00, 0x00, 0x00},
                        UIDItemBytes(0x30, kVerification),
                        UIDItemBytes(0x40, longUID),
                        UIDItemBytes(0x40, kImplicitLE)});
  Bytes items = Join({UIDItemBytes(0x10, longUID),
                      {0x20, 0x00},
                      U16(static_cast<uint32_t>(context.size())),
                      context,
                      UserInfoItem(Join({kMaxLengthItem, RoleItem(longUID, 1, 1), UIDItemBytes(0x52, longUID),
                                         UIDItemBytes(0x55, kImplVersion)}))});
  AAssociateRQ rq;
  WireBuffer wire;
  ASSERT_EQ(ReadRequest(RequestWith(items), rq, wire), 1);
  EXPECT_EQ(wire.Unread(), 0u);
  const std::string cut(64, '7');
  EXPECT_EQ(rq.AppContext.Value.Length, 64u);
  EXPECT_STREQ(rq.AppContext.Value.Chars(), cut.c_str());
  ASSERT_EQ(rq.PresContexts[0].TrnSyntax.Count(), 2u);
  EXPECT_STREQ(rq.PresContexts[0].TrnSyntax[0].Value.Chars(), cut.c_str());
  EXPECT_TRUE(rq.PresContexts[0].TrnSyntax[1].Value == kImplicitLE);
  EXPECT_STREQ(rq.UserInfo.SCPSCURole.SOPClassUID.Chars(), cut.c_str());
  // The role bytes come after the UID, so this value is right only if the UID's surplus was
  // skipped.
  EXPECT_EQ(rq.UserInfo.SCPSCURole.SCPRole, 1);
  EXPECT_STREQ(rq.UserInfo.ImpClass.Value.Chars(), cut.c_str());
  EXPECT_TRUE(rq.UserInfo.ImpVersion.Value == kImplVersion);
  // Written again, every length follows the 64 characters kept.
  rq.Size();
  EXPECT_EQ(rq.AppContext.Length, 64);
  // The class sub-item is now 4 + 64 = 68 bytes instead of the 104 received. The role selection
  // that was read is not counted, as it is not written back.
  EXPECT_EQ(rq.UserInfo.Length, 8 + 68 + 16);
}

// The length alone decides: after the 6 header bytes nothing more is read, and the 200 that follow
// stay untouched. Unlike the unknown item case, the stream is then not at a PDU boundary.
TEST(AAssociateRQ, PDULongerThan1MiBIsRefusedUnread) {
  Bytes pdu = Join({{0x01, 0x00}, U32(kMaxAssociatePDULength + 1), Fill(200, 0)});
  AAssociateRQ rq;
  WireBuffer wire;
  EXPECT_EQ(ReadRequest(pdu, rq, wire), 0);
  EXPECT_EQ(wire.Unread(), 200u);
}

// How many contexts to send, how many transfer syntaxes in each, and what Read should return.
struct CountCase {
  uint32_t contexts;
  uint32_t transferSyntaxes;
  int expected;
};

// Each limit is tried at its last good value and one above it, with the other count kept at 1.
// Even the largest of these PDUs is far below 1 MiB, so a refusal comes from the count and not
// from the PDU length.
TEST(AAssociateRQ, ContextAndTransferSyntaxCountsAreBounded) {
  const CountCase cases[] = {{128, 1, 1}, {129, 1, 0}, {1, 64, 1}, {1, 65, 0}};
  for (const CountCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.contexts) + " contexts, " + std::to_string(c.transferSyntaxes) + " syntaxes");
    AAssociateRQ rq = EchoRequest();
    rq.PresContexts.Clear();
    for (uint32_t i = 0; i < c.contexts; ++i) {
      PresentationContext pc;
      // Identifiers are odd and fit one byte: i = 127 gives 255, the last one possible. For i =
      // 128 the value 257 wraps to 1, so the 129th context repeats an identifier.
      pc.PresentationContextID = static_cast<uint8_t>(2 * i + 1);
      pc.SetAbstractSyntax(UID(kVerification));
      // Added straight to the list: the adder itself stops at 64.
      for (uint32_t t = 0; t < c.transferSyntaxes; ++t) pc.TrnSyntax.Add(TransferSyntax(kImplicitLE));
      rq.AddPresentationContext(pc);
    }
    WireBuffer out;
    rq.Write(out);
    AAssociateRQ in;
    WireBuffer wire;
    EXPECT_EQ(ReadRequest(out.Out, in, wire), c.expected);
    if (c.expected) {
      ASSERT_EQ(in.PresContexts.Count(), c.contexts);
      EXPECT_EQ(in.PresContexts[c.contexts - 1].TrnSyntax.Count(), c.transferSyntaxes);
    }
  }
  PresentationContext pc;
  // The same UID is added every time. The adder does not filter duplicates, so each one uses up a
  // place until the list is full and the next call returns 0.
  for (uint32_t t = 0; t < kMaxTransferSyntaxes; ++t) EXPECT_EQ(pc.AddTransferSyntax(UID(kImplicitLE)), 1);
  EXPECT_EQ(pc.AddTransferSyntax(UID(kImplicitLE)), 0);
}

// Each case has a length that does not fit what surrounds it. In the transfer syntax case the
// context claims 26 bytes; the 4 fixed bytes and the 21 of the abstract syntax leave 1, too little
// for another sub-item. The role selection claims a UID of 32 characters in an item of 8 bytes.
TEST(AAssociateRQ, MalformedItemsFail) {
  struct Case {
    const char* name;
    Bytes items;
  };
  const Case cases[] = {
      // Class UID sub-item of 34 characters in a user information item of 10 bytes.
      {"sub-item past its user information",
       Join({{0x50, 0x00, 0x00, 0x0A}, UIDItemBytes(0x52, kImplClass), Fill(4, 0)})},
      {"transfer syntax past its context", Join({{0x20, 0x00, 0x00, 0x1A, 0x01, 0x00, 0x00, 0x00},
                                                 UIDItemBytes(0x30, kVerification),
                                                 UIDItemBytes(0x40, kImplicitLE)})},
      {"context of 4 bytes", {0x20, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00}},
      {"application context past the PDU", Join({{0x10, 0x00, 0x00, 0x30}, Text(kAppContext)})},
      {"user information past the PDU", {0x50, 0x00, 0x00, 0x08, 0x51, 0x00, 0x00, 0x04}},
      {"maximum length cut short", UserInfoItem({0x51, 0x00, 0x00, 0x04, 0x00, 0x00})},
      {"role selection UID past its item", UserInfoItem({0x54, 0x00, 0x00, 0x08, 0x00, 0x20, 0x31, 0x32})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The PDU length covers the items only; the zeros after them are the next PDU's.
    Bytes pdu = Join({RequestWith(c.items), Fill(64, 0)});
    AAssociateRQ rq;
    WireBuffer wire;
    EXPECT_EQ(ReadRequest(pdu, rq, wire), 0);
  }
}

// Cuts the request after each byte from the first to the last but one, through every header and
// value. It starts at 1 because ReadRequest itself checks the type byte.
TEST(AAssociateRQ, EveryTruncationFails) {
  for (size_t cut = 1; cut < kEchoRequest.size(); ++cut) {
    SCOPED_TRACE(cut);
    AAssociateRQ rq;
    WireBuffer wire;
    EXPECT_EQ(ReadRequest(Bytes(kEchoRequest.data(), kEchoRequest.data() + cut), rq, wire), 0);
  }
}

TEST(PresentationContext, OnlyNewContextsDrawIdentifiers) {
  // A known even start makes the steps below exact. It is set before the plain contexts are built,
  // so the unchanged 4 proves that neither constructing nor adding them draws a number.
  SetUniqueCounter(4);
  AAssociateRQ rq;
  AAssociateAC ac;
  PresentationContext plain;
  PresentationContextAccept plainAccept;
  rq.AddPresentationContext(plain);
  EXPECT_EQ(PeekUniqueCounter(), 4u);
  // Proposed contexts need odd identifiers. From 4 the draw moves on to 5 and leaves the counter
  // at 6.
  EXPECT_EQ(PresentationContext(NewContextID{}).PresentationContextID, 5);
  EXPECT_EQ(PeekUniqueCounter(), 6u);
  // An answered context takes the counter as it stands, here the even 6, without moving to an odd
  // number. In an answer the identifier has to be the one from the request, so the drawn one is
  // only a placeholder.
  EXPECT_EQ(PresentationContextAccept(NewContextID{}).PresentationContextID, 6);
  EXPECT_EQ(PeekUniqueCounter(), 7u);
  // A default answer counts as a refusal, so a context becomes accepted only when Result is set
  // explicitly.
  EXPECT_EQ(plainAccept.Result, kContextNoReason);
}

}  // namespace
