#include "dimse/RetrieveProvider.h"

#include <cstring>
#include <vector>

#include "core/ElementOps.h"
#include "core/UID.h"
#include "core/WellKnown.h"
#include "dimse/CommandSet.h"
#include "ul/PDU_Service.h"

namespace {

// The counts travel as 16-bit numbers.
uint16_t Count16(uint32_t n) { return n > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(n); }

// Whether the destination accepted a presentation context for the abstract syntax.
bool ContextAccepted(PDU_Service& destination, const UID& abstractSyntax) {
  uint8_t id = destination.FindProposedContext(abstractSyntax);
  if (id == 0) return false;
  for (uint32_t i = 0; i < destination.AcceptedContexts.Count(); ++i)
    if (destination.AcceptedContexts[i].PresentationContextID == id) return true;
  return false;
}

// The association to the destination: it proposes what the provider chooses.
class DestinationAssociation : public PDU_Service {
 public:
  explicit DestinationAssociation(RetrieveProvider& provider) : Provider(provider) {}
  int AddTransferSyntaxes(PresentationContext& context) override {
    std::vector<UID> syntaxes;
    Provider.ProposeTransferSyntaxes(context.AbsSyntax.Value, syntaxes);
    int added = 0;
    for (const UID& s : syntaxes) added |= context.AddTransferSyntax(s);
    return added;
  }

 private:
  RetrieveProvider& Provider;
};

}  // namespace

void RetrieveProvider::ProposeTransferSyntaxes(const UID&, std::vector<UID>& syntaxes) {
  syntaxes.push_back(UID(kImplicitLittleEndianUID));
}

bool RetrieveProvider::SendableIn(DICOMDataObject*, const UID&) { return true; }

int RetrieveProvider::AcceptRetrieve(PDU_Service*, DICOMCommandObject*, DICOMDataObject*) { return 1; }

void RetrieveProvider::Final(PDU_Service* association, DICOMCommandObject* request, uint16_t status, uint32_t completed,
                             uint32_t failed) {
  CMoveRSP::Write(association, request, status, 0, Count16(completed), Count16(failed), 0);
}

int RetrieveProvider::Read(PDU_Service* association, DICOMCommandObject* request) {
  UID own;
  if (!association || !request || !FillSOPClassUID(own) || !AffectedClassIs(request, own)) return 0;
  DICOMDataObject identifier;
  if (!CMoveRQ::Read(request, association, &identifier)) return 0;

  VR* named = request->GetVR(CommandTag::kGroup, CommandTag::kMoveDestination);
  if (!named) {
    Final(association, request, QueryRetrieveStatus::kNoMoveDestination);
    return 1;
  }
  // Only the title's 16 characters are used; the element itself is cut to them.
  if (named->Length > kMaxDestination) {
    uint32_t before = named->Length;
    named->Length = kMaxDestination;
    request->AdjustLength(named, before);
  }
  char destination[kMaxDestination + 1] = {};
  if (named->Data) std::memcpy(destination, named->Data, named->Length);
  // Titles are padded with spaces (16 of them in this toolkit's own requests); the
  // padding is no part of the name.
  for (size_t n = std::strlen(destination); n > 0 && destination[n - 1] == ' '; --n) destination[n - 1] = 0;
  if (destination[0] == 0) {
    Final(association, request, QueryRetrieveStatus::kEmptyMoveDestination);
    return 1;
  }

  std::string callingTitle, host, port;
  if (!ResolveDestination(destination, callingTitle, host, port)) {
    Final(association, request, UnknownDestinationStatus);
    return 1;
  }
  if (!AcceptRetrieve(association, request, &identifier)) {
    Final(association, request, QueryRetrieveStatus::kRetrieveRefused);
    return 1;
  }
  Array<DICOMDataObject*> matches;
  if (!SearchMatches(&identifier, matches)) {
    DestroyAll(matches);
    Final(association, request, QueryRetrieveStatus::kRetrieveSearchFailed);
    return 1;
  }
  MoveMatches(association, request, destination, callingTitle, host, port, matches);
  DestroyAll(matches);
  return 1;
}

void RetrieveProvider::MoveMatches(PDU_Service* association, DICOMCommandObject* request, const char* destination,
                                   const std::string& callingTitle, const std::string& host, const std::string& port,
                                   Array<DICOMDataObject*>& matches) {
  DestinationAssociation store(*this);
  store.SetApplicationContext(kApplicationContext);
  store.SetCallingAE(callingTitle.c_str());
  store.SetCalledAE(destination);
  // Matches without a SOP class cannot be stored anywhere: they are dropped here.
  std::vector<UID> classes;
  for (uint32_t i = 0; i < matches.Count();) {
    UID sopClass;
    if (!ElementToUID(sopClass, matches[i]->GetVR(Tag::kSOPClassUID.Group, Tag::kSOPClassUID.Element)) ||
        sopClass.CharCount() == 0) {
      delete matches[i];
      matches.RemoveAt(i);
      continue;
    }
    store.AddAbstractSyntax(sopClass);
    classes.push_back(sopClass);
    ++i;
  }
  const uint32_t n = matches.Count();
  // Nothing to move is a retrieve complete without sub-operations.
  if (n == 0) {
    Final(association, request, kStatusSuccess);
    return;
  }
  // A destination that answered but took none of the classes is reachable: every
  // sub-operation then fails on its own. Only one that could not be asked is refused.
  if (!store.RequestAssociation(host.c_str(), port.c_str()) && store.AAssociateAC::PresContexts.Count() == 0) {
    Final(association, request, QueryRetrieveStatus::kDestinationUnreachable);
    return;
  }

  const uint16_t messageID = request->GetUInt16(CommandTag::kGroup, CommandTag::kMessageID);
  const VR* originatorID = nullptr;
  std::string originatorTitle;
  if (NameMoveOriginator) {
    originatorID = request->GetVR(CommandTag::kGroup, CommandTag::kMessageID);
    originatorTitle = association->AAssociateRQ::CallingApTitle;
    while (!originatorTitle.empty() && originatorTitle.back() == ' ') originatorTitle.pop_back();
  }
  uint32_t completed = 0;
  uint32_t failed = 0;
  for (uint32_t i = 0; i < n; ++i) {
    bool stop = false;
    UID syntax;
    if (!ContextAccepted(store, classes[i]) || store.DataSetContext(classes[i], syntax) == 0 ||
        !SendableIn(matches[i], syntax)) {
      ++failed;
    } else {
      DICOMDataObject* object = nullptr;
      CStoreRQ* handler = nullptr;
      if (!FetchInstance(matches[i], object, handler) || !object || !handler) {
        ++failed;
      } else if (handler->WriteAndConfirm(&store, object, originatorID,
                                          NameMoveOriginator ? originatorTitle.c_str() : nullptr)) {
        ++completed;
      } else {
        // The destination is no longer to be trusted with the rest: this one and every
        // one not yet tried count as failed.
        failed += n - i;
        stop = true;
      }
      delete object;
    }
    if (stop) break;
    // A cancel between sub-operations ends the retrieve with what is left untried.
    if (i + 1 < n && CancelArrived(association, messageID)) {
      CMoveRSP::Write(association, request, QueryRetrieveStatus::kCancelled, 0, Count16(n - i - 1), Count16(completed),
                      Count16(failed), 0);
      return;
    }
    CMoveRSP::Write(association, request, kStatusPending, Count16(n - i - 1), Count16(completed), Count16(failed), 0);
    delete matches[i];
    matches[i] = nullptr;
  }
  Final(association, request, failed ? QueryRetrieveStatus::kSubOperationsFailed : kStatusSuccess, completed, failed);
}
