/*
 * Answers C-STORE commands for handlers that differ in how they know their SOP class. Both Read
 * methods check their arguments, StandardStorage the class as well, and then share ReadAndAnswer,
 * which passes the data set to StoreObject and sends back the status it returns.
 */
#include "dimse/Storage.h"

#include <cstring>

#include "core/WellKnown.h"
#include "dimse/CommandSet.h"
#include "ul/PDU_Service.h"

namespace {

// The provider side of C-STORE once the request's class has been accepted.
template <class Handler>
int ReadAndAnswer(Handler& handler, PDU_Service* association, DICOMCommandObject* command, DICOMDataObject* data) {
  // What is not read as a request is tried as a response; StoreObject is not called then and no
  // answer is written.
  if (!handler.CStoreRQ::Read(command, association, data)) return handler.CStoreRSP::Read(command);
  uint16_t status = handler.StoreObject(data, association);
  return handler.CStoreRSP::Write(association, command, status);
}

}  // namespace

uint16_t StandardStorage::StoreObject(DICOMDataObject* data, PDU_Service* association) { return kStatusSuccess; }

int StandardStorage::Read(PDU_Service* association, DICOMCommandObject* command, DICOMDataObject* data) {
  UID own;
  if (!FillSOPClassUID(own) || !association || !command || !data) return 0;
  if (!AffectedClassIs(command, own)) return 0;
  return ReadAndAnswer(*this, association, command, data);
}

int RunTimeClassStorage::FillSOPClassUID(UID& uid) {
  uid = RunTimeUID;
  return 1;
}

int RunTimeClassStorage::SetSOPClassUID(const UID& uid) {
  RunTimeUID = uid;
  return 1;
}

int RunTimeClassStorage::SetSOPClassUID(const VR* element) {
  if (!element) return 0;
  char text[64] = {};
  // Stopping at 63 of the 64 zeroed bytes keeps the text terminated: a value of 70 bytes is cut to
  // 63.
  uint32_t n = element->Length < 63 ? element->Length : 63;
  if (element->Data) std::memcpy(text, element->Data, n);
  RunTimeUID.Assign(text);
  return 1;
}

int RunTimeClassStorage::SetSOPClassUID(DICOMDataObject* data) {
  if (!data) return 0;
  // Without the element the overload above returns 0 and RunTimeUID keeps its earlier value.
  return SetSOPClassUID(static_cast<const VR*>(data->GetVR(Tag::kSOPClassUID.Group, Tag::kSOPClassUID.Element)));
}

int AnyClassStorage::FillSOPClassUID(UID& uid) { return 0; }

uint16_t AnyClassStorage::StoreObject(DICOMDataObject* data, PDU_Service* association) { return kStatusSuccess; }

int AnyClassStorage::Read(PDU_Service* association, DICOMCommandObject* command, DICOMDataObject* data) {
  if (!association || !command || !data) return 0;
  // There is no class of its own to compare with, so the request goes straight on.
  return ReadAndAnswer(*this, association, command, data);
}
