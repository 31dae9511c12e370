// The send-image client: stores one DICOM file on a peer with C-STORE, proposing
// exactly the file's SOP class.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "core/VR.h"
#include "dimse/Storage.h"
#include "tool/Modes.h"
#include "tool/ToolEngine.h"
#include "ul/PDU_Service.h"
#include "ul/PresentationContext.h"

namespace {

const char kCallingTitle[] = "caller";
const char kCalledTitle[] = "called";

const char kFailedToLoadFormat[] = "failed to load %s\n";
const char kFailedToConnectText[] = "failed to connect\n";
const char kNotAcceptedText[] = "DICOM server does not accept type of sent image\n";
const char kFailedToSendText[] = "failed to send DICOM image\n";

constexpr uint16_t kMetaGroup = 0x0002;
constexpr uint16_t kTransferSyntaxElement = 0x0010;
constexpr uint16_t kImageGroup = 0x0008;
constexpr uint16_t kSOPClassElement = 0x0016;

// The transfer syntaxes whose data sets the engine writes itself from any reading.
const char* const kUncompressed[] = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"};

// For a file whose pixel data is encapsulated, the engine proposes the file's own
// transfer syntax: that pixel data can travel in no other. Otherwise it proposes what
// every engine does.
class SendImageAssociation : public ToolEngine {
 public:
  SendImageAssociation() : ToolEngine(TransportSide::Remote) {}

  int AddTransferSyntaxes(PresentationContext& context) override {
    if (FileSyntax.CharCount() == 0) return PDU_Service::AddTransferSyntaxes(context);
    return context.AddTransferSyntax(FileSyntax);
  }

  // Empty: the default proposal.
  UID FileSyntax;
};

// The transfer syntax a file was read in when it is one of the encapsulated ones;
// empty for uncompressed files and bare data sets.
UID EncapsulatedSyntaxOf(DICOMDataObject& image) {
  UID syntax = UIDValueOf(image.GetVR(kMetaGroup, kTransferSyntaxElement));
  for (const char* uncompressed : kUncompressed)
    if (syntax == uncompressed) return UID();
  return syntax;
}

// The data set without its file meta information, which DIMSE does not carry: every
// element but those of group 0002 moves into a new object. `image` ends empty. None
// when memory ran out.
DICOMDataObject* WithoutFileMeta(DICOMDataObject& image) {
  std::unique_ptr<DICOMDataObject> data(new (std::nothrow) DICOMDataObject);
  if (!data) return nullptr;
  // The group lengths the read-out makes up are dropped by Push.
  while (VR* v = image.Pop()) {
    if (v->Group == kMetaGroup || !data->Push(v)) delete v;
  }
  return data.release();
}

// After a failed request: did the peer answer, accepting none of the contexts?
bool AnsweredWithoutContext(SendImageAssociation& association) {
  const Array<PresentationContextAccept>& answered = association.AAssociateAC::PresContexts;
  if (answered.Count() == 0) return false;
  for (uint32_t i = 0; i < answered.Count(); ++i)
    if (answered[i].Result == kContextAccepted) return false;
  return true;
}

}  // namespace

void SendImage(const char* path, const char* host, const char* port) {
  RunTimeClassStorage storage;
  SendImageAssociation association;

  std::unique_ptr<DICOMDataObject> loaded(association.LoadFromFile(path));
  if (!loaded) {
    fprintf(stderr, kFailedToLoadFormat, path);
    return;
  }
  UID sopClass = UIDValueOf(loaded->GetVR(kImageGroup, kSOPClassElement));
  association.FileSyntax = EncapsulatedSyntaxOf(*loaded);
  std::unique_ptr<DICOMDataObject> image(WithoutFileMeta(*loaded));
  loaded.reset();
  if (!image) {
    fprintf(stderr, kFailedToLoadFormat, path);
    return;
  }

  association.PrepareRequest(kCallingTitle, kCalledTitle, {sopClass});

  // No port: nothing to connect to.
  if (!port || !association.RequestAssociation(host, port)) {
    fputs(AnsweredWithoutContext(association) ? kNotAcceptedText : kFailedToConnectText, stderr);
    return;
  }
  if (!association.HasAcceptedContext(sopClass)) {
    fputs(kNotAcceptedText, stderr);
    association.CloseAssociation();
    return;
  }

  storage.SetSOPClassUID(sopClass);
  if (!storage.WriteAndConfirm(&association, image.get())) fputs(kFailedToSendText, stderr);
  association.CloseAssociation();
}
