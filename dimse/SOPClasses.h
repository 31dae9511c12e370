#pragma once
// The fixed SOP class UIDs the toolkit knows by heart: Verification, the common storage
// classes, the query/retrieve information models and the modality worklist. Each has a
// filler (a FillSOPClassUID or FillStorageClassUID body), and each storage class a
// ready handler.

#include "core/UID.h"
#include "dimse/Storage.h"

enum class FixedSOPClass {
  Verification,
  CRStorage,                     // Computed Radiography Image Storage
  CTStorage,                     // CT Image Storage
  USMultiframeStorage,           // Ultrasound Multi-frame Image Storage (retired)
  MRStorage,                     // MR Image Storage
  NMStorage,                     // Nuclear Medicine Image Storage (retired)
  USStorage,                     // Ultrasound Image Storage (retired)
  SCStorage,                     // Secondary Capture Image Storage
  StandaloneOverlayStorage,      // (retired)
  StandaloneCurveStorage,        // (retired)
  StandaloneModalityLUTStorage,  // (retired)
  StandaloneVOILUTStorage,       // (retired)
  PrivateStorage113619_4_2,      // a manufacturer's private storage class
  PrivateStorage113619_4_3,      // a manufacturer's private storage class
  PatientRootFind,
  PatientRootMove,
  StudyRootFind,
  StudyRootMove,
  PatientStudyOnlyFind,
  PatientStudyOnlyMove,
  ModalityWorklistFind,
  StudyRootGet,
  PatientRootGet,
};

// The UID text of a fixed class.
const char* FixedSOPClassText(FixedSOPClass c);
// Sets `uid` to the class's text; 1.
int FillFixedUID(UID& uid, FixedSOPClass c);

inline int FillVerificationUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::Verification); }
inline int FillPatientRootFindUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::PatientRootFind); }
inline int FillPatientRootMoveUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::PatientRootMove); }
inline int FillStudyRootFindUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::StudyRootFind); }
inline int FillStudyRootMoveUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::StudyRootMove); }
inline int FillPatientStudyOnlyFindUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::PatientStudyOnlyFind); }
inline int FillPatientStudyOnlyMoveUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::PatientStudyOnlyMove); }
inline int FillStudyRootGetUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::StudyRootGet); }
inline int FillPatientRootGetUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::PatientRootGet); }
inline int FillModalityWorklistFindUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::ModalityWorklistFind); }

// A storage handler for one fixed storage class.
template <FixedSOPClass C>
class FixedClassStorage : public StandardStorage {
 public:
  int FillStorageClassUID(UID& uid) override { return FillFixedUID(uid, C); }
};

using CRStorage = FixedClassStorage<FixedSOPClass::CRStorage>;
using CTStorage = FixedClassStorage<FixedSOPClass::CTStorage>;
using USMultiframeStorage = FixedClassStorage<FixedSOPClass::USMultiframeStorage>;
using MRStorage = FixedClassStorage<FixedSOPClass::MRStorage>;
using NMStorage = FixedClassStorage<FixedSOPClass::NMStorage>;
using USStorage = FixedClassStorage<FixedSOPClass::USStorage>;
using SCStorage = FixedClassStorage<FixedSOPClass::SCStorage>;
using StandaloneOverlayStorage = FixedClassStorage<FixedSOPClass::StandaloneOverlayStorage>;
using StandaloneCurveStorage = FixedClassStorage<FixedSOPClass::StandaloneCurveStorage>;
using StandaloneModalityLUTStorage = FixedClassStorage<FixedSOPClass::StandaloneModalityLUTStorage>;
using StandaloneVOILUTStorage = FixedClassStorage<FixedSOPClass::StandaloneVOILUTStorage>;
using PrivateStorage113619_4_2 = FixedClassStorage<FixedSOPClass::PrivateStorage113619_4_2>;
using PrivateStorage113619_4_3 = FixedClassStorage<FixedSOPClass::PrivateStorage113619_4_3>;
