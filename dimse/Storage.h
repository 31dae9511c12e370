#pragma once
// Storage SOP class handlers: one object that both sends C-STORE for its SOP class (the
// inherited CStoreRQ::WriteAndConfirm) and answers it (Read).
//
// StandardStorage leaves the SOP class to FillStorageClassUID; RunTimeClassStorage takes
// it at run time; AnyClassStorage answers requests of every class. StoreObject is where
// an application handles a received object.

#include <cstdint>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "core/VR.h"
#include "dimse/CStore.h"

class PDU_Service;

// Applications derive their handlers from these classes and may hold and destroy them
// through a pointer to one, so the destructors are virtual.
class StandardStorage : public CStoreRQ, public CStoreRSP {
 public:
  virtual ~StandardStorage() = default;
  // Both message parts report the class of FillStorageClassUID.
  int FillSOPClassUID(UID& uid) override { return FillStorageClassUID(uid); }
  // The handler's SOP class; non-zero on success.
  virtual int FillStorageClassUID(UID& uid) = 0;
  // Handles a received object (still owned by the caller); the status for the C-STORE
  // response. This one does nothing and answers success.
  virtual uint16_t StoreObject(DICOMDataObject* data, PDU_Service* association);

  // Serves one received command: a C-STORE-RQ of this handler's class has its data set
  // read into `data`, handed to StoreObject and answered with StoreObject's status (the
  // command ends empty); then, or when the command is a C-STORE-RSP, 1. 0 when an
  // argument is missing, the (0000,0002) names another class (the data set stays unread)
  // or the command is neither.
  int Read(PDU_Service* association, DICOMCommandObject* command, DICOMDataObject* data);

  using CStoreRQ::Write;
  using CStoreRSP::Write;
};

class RunTimeClassStorage : public StandardStorage {
 public:
  // A copy of RunTimeUID; 1. Until a class is set it is empty, and Read accepts nothing.
  int FillSOPClassUID(UID& uid) override;
  int FillStorageClassUID(UID& uid) override { return FillSOPClassUID(uid); }

  // Copies the UID; 1.
  int SetSOPClassUID(const UID& uid);
  // The element's value as text (at most its first 63 bytes, up to a zero byte); 0
  // without an element.
  int SetSOPClassUID(const VR* element);
  // The object's (0008,0016) SOP Class UID, as above; 0 when it has none.
  int SetSOPClassUID(DICOMDataObject* data);

  UID RunTimeUID;
};

class AnyClassStorage : public CStoreRQ, public CStoreRSP {
 public:
  virtual ~AnyClassStorage() = default;
  // No class of its own (0): a response names the request's class and goes out on its
  // context.
  int FillSOPClassUID(UID& uid) override;
  // As StandardStorage::StoreObject.
  virtual uint16_t StoreObject(DICOMDataObject* data, PDU_Service* association);

  // As StandardStorage::Read, for a C-STORE-RQ of any SOP class.
  int Read(PDU_Service* association, DICOMCommandObject* command, DICOMDataObject* data);

  using CStoreRQ::Write;
  using CStoreRSP::Write;
};
