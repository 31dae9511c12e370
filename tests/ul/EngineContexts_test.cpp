// The engine's context lists without a connection: cloning a proposed context, decoding
// a message for a presentation context (ParseRawVRIntoDCM), and encoding on whichever
// accepted context the transfer-syntax table prefers (EncodeAnyContext).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/DICOMObject.h"
#include "encoding/Buffer.h"
#include "ul/PDU_Service.h"
#include "ul/ScriptedPeer.h"

namespace {

using namespace scripted;

PresentationContextAccept Accepted(uint8_t id, const char* transferSyntax) {
  PresentationContextAccept context;
  context.PresentationContextID = id;
  context.Result = kContextAccepted;
  context.TrnSyntax.Set(transferSyntax);
  return context;
}

// (0028,0010) = 512 as a data set in explicit VR little endian.
const Bytes kRowsExplicit = Join({LE16(0x0028), LE16(0x0010), Text("US"), LE16(2), LE16(512)});

// A MemoryBuffer over a copy of the bytes.
struct Source {
  explicit Source(const Bytes& bytes)
      : Copy(bytes), Buffer(Copy.data(), static_cast<uint32_t>(Copy.size()), 0, kLittleEndian) {}
  Bytes Copy;
  MemoryBuffer Buffer;
};

TEST(EngineContexts, CloneProposedContextCopiesIDAndTransferSyntaxes) {
  TestEngine engine;
  PresentationContext ct;
  ct.PresentationContextID = 9;
  ct.SetAbstractSyntax(UID(kCTImage));
  ct.AddTransferSyntax(UID(kExplicitLE));
  ct.AddTransferSyntax(UID(kImplicitLE));
  engine.AAssociateRQ::AddPresentationContext(ct);

  EXPECT_EQ(1, engine.CloneProposedContext(UID(kCTImage), UID(kMRImage)));
  Array<PresentationContext>& proposed = engine.AAssociateRQ::PresContexts;
  ASSERT_EQ(2u, proposed.Count());
  EXPECT_STREQ(kMRImage, proposed[1].AbsSyntax.Value.Chars());
  EXPECT_EQ(9, proposed[1].PresentationContextID);
  ASSERT_EQ(2u, proposed[1].TrnSyntax.Count());
  EXPECT_STREQ(kImplicitLE, proposed[1].TrnSyntax[1].Value.Chars());
  // Already proposed: nothing added. Nothing to clone from: 0.
  EXPECT_EQ(1, engine.CloneProposedContext(UID(kCTImage), UID(kMRImage)));
  EXPECT_EQ(0, engine.CloneProposedContext(UID(kVerification), UID(kSecondaryCapture)));
  EXPECT_EQ(2u, proposed.Count());
}

TEST(EngineContexts, ParseRawVRIntoDCMDecodesWithTheContextsTransferSyntax) {
  const char kJPEGLossless[] = "1.2.840.10008.1.2.4.70";
  TestEngine engine;
  engine.AcceptedContexts.Add(Accepted(1, kJPEGLossless));
  engine.AcceptedContexts.Add(Accepted(3, "1.2.840.10008.1.2.1.99"));  // deflated: not in the table

  // A compressed syntax is read as explicit VR little endian, and recorded.
  {
    Source source(kRowsExplicit);
    DICOMDataObject target;
    ASSERT_EQ(1, engine.ParseRawVRIntoDCM(1, source.Buffer, &target));
    EXPECT_EQ(512, target.GetUInt16(0x0028, 0x0010));
    VR* syntax = target.GetVR(0x0002, 0x0010);
    ASSERT_NE(nullptr, syntax);
    EXPECT_EQ(22u, syntax->Length);  // the character count
    EXPECT_EQ(0, std::memcmp(syntax->Data, kJPEGLossless, 22));
  }
  // A (0002,0010) already held is overwritten in place; an odd count gets a zero pad.
  {
    engine.AcceptedContexts.Add(Accepted(5, kImplicitLE));
    Source source(ImplicitElement(0x0028, 0x0010, LE16(512)));
    DICOMDataObject target;
    target.SetText(0x0002, 0x0010, "1.2.840.10008.1.2.4.50", kUI, 0);
    ASSERT_EQ(1, engine.ParseRawVRIntoDCM(5, source.Buffer, &target));
    VR* syntax = target.GetVR(0x0002, 0x0010);
    ASSERT_NE(nullptr, syntax);
    EXPECT_EQ(18u, syntax->Length);
    EXPECT_EQ(0, std::memcmp(syntax->Data, "1.2.840.10008.1.2\0", 18));
  }
  // No context with that ID: reported. A transfer syntax not in the table: silent.
  {
    ReportLog reports;
    Source source(kRowsExplicit);
    DICOMDataObject target;
    EXPECT_EQ(0, engine.ParseRawVRIntoDCM(7, source.Buffer, &target));
    EXPECT_EQ(0, engine.ParseRawVRIntoDCM(3, source.Buffer, &target));
    EXPECT_EQ(std::vector<std::string>{"2 no UID associated with PCID 7 during load of DCM file in "
                                       "ParseRawVRIntoDCM\n"},
              reports.Lines());
    EXPECT_EQ(nullptr, target.GetVR(0x0002, 0x0010));
  }
}

TEST(EngineContexts, EncodeAnyContextPrefersTheEarliestTableRow) {
  TestEngine engine;
  engine.AcceptedContexts.Add(Accepted(1, kExplicitBE));
  engine.AcceptedContexts.Add(Accepted(3, kImplicitLE));
  DICOMDataObject data;
  data.SetUInt16(0x0028, 0x0010, 512, kUS);
  EXPECT_EQ(3, engine.EncodeAnyContext(&data, engine.MsgBuffer));
  // Implicit VR little endian: header and value, no VR letters.
  Bytes written(engine.MsgBuffer.OutputCount());
  Buffer::OutputWalk walk(engine.MsgBuffer);
  iovec area;
  int count = 0;
  ASSERT_EQ(walk.Next(static_cast<uint32_t>(written.size()), &area, count, 1), written.size());
  std::memcpy(written.data(), area.iov_base, written.size());
  EXPECT_EQ(ImplicitElement(0x0028, 0x0010, LE16(512)), written);
  engine.MsgBuffer.DiscardAll();

  TestEngine none;
  DICOMDataObject other;
  other.SetUInt16(0x0028, 0x0010, 512, kUS);
  EXPECT_EQ(0, none.EncodeAnyContext(&other, none.MsgBuffer));
}

}  // namespace
