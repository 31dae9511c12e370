#pragma once
// C-STORE request and response messages.

#include <cstdint>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "core/VR.h"
#include "dimse/CommandSet.h"

class PDU_Service;

class CStoreRQ {
 public:
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Sends a C-STORE-RQ for `image` (its (0008,0018) as (0000,1000)), with a copy of
  // `moveOriginatorID` as (0000,1031) and `moveOriginatorTitle` as (0000,1030) when
  // given, then the image itself (which ends empty). 0 when the command write fails, else
  // the image write's result (1 without an image).
  int Write(PDU_Service* association, DICOMDataObject* image, const VR* moveOriginatorID = nullptr,
            const char* moveOriginatorTitle = nullptr);
  // Write's command alone, announcing the data set that the caller sends next on the
  // same context (SendDataSetPiece); `image` is only looked at. The command write's
  // result.
  int WriteCommand(PDU_Service* association, DICOMDataObject* image, const VR* moveOriginatorID = nullptr,
                   const char* moveOriginatorTitle = nullptr);
  // Write, then reads the next object: 1 when it is a C-STORE-RSP with status 0.
  int WriteAndConfirm(PDU_Service* association, DICOMDataObject* image, const VR* moveOriginatorID = nullptr,
                      const char* moveOriginatorTitle = nullptr);
  // Is the received command a C-STORE-RQ announcing a data set?
  int Read(DICOMCommandObject* command);
  // The same check, then reads the data set into `data` when both it and the
  // association are given (that read's result), else 1.
  int Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data);

 protected:
  ~CStoreRQ() = default;
};

class CStoreRSP {
 public:
  // Without a SOP class of its own (0), a response uses the request's (0000,0002).
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Answers `request`, which ends empty: its (0000,0002) and (0000,1000) move into the
  // response, (0000,0200) and (0000,0300) swap tags, all else is destroyed; then the
  // command field, its Message ID as (0000,0120), no data set, `status`. 1 whatever the
  // write gives; 0 only without association, request or SOP class UID.
  int Write(PDU_Service* association, DICOMCommandObject* request, uint16_t status = kStatusSuccess);
  // Is the received command a C-STORE-RSP?
  int Read(DICOMCommandObject* command);

 protected:
  ~CStoreRSP() = default;
};
