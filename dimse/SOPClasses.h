#pragma once
// The fixed SOP class UIDs the toolkit knows by heart: Verification, the common storage
// classes, the query/retrieve information models and the modality worklist. Each has a
// filler (a FillSOPClassUID or FillStorageClassUID body), and each storage class a
// ready handler.

#include "core/UID.h"
#include "dimse/Storage.h"

enum class FixedSOPClass {
  kVerification,
  kCRStorage,                     // Computed Radiography Image Storage
  kCTStorage,                     // CT Image Storage
  kUSMultiframeStorage,           // Ultrasound Multi-frame Image Storage (retired)
  kMRStorage,                     // MR Image Storage
  kNMStorage,                     // Nuclear Medicine Image Storage (retired)
  kUSStorage,                     // Ultrasound Image Storage (retired)
  kSCStorage,                     // Secondary Capture Image Storage
  kStandaloneOverlayStorage,      // (retired)
  kStandaloneCurveStorage,        // (retired)
  kStandaloneModalityLUTStorage,  // (retired)
  kStandaloneVOILUTStorage,       // (retired)
  kPrivateStorage113619_4_2,      // a manufacturer's private storage class
  kPrivateStorage113619_4_3,      // a manufacturer's private storage class
  kPatientRootFind,
  kPatientRootMove,
  kStudyRootFind,
  kStudyRootMove,
  kPatientStudyOnlyFind,
  kPatientStudyOnlyMove,
  kModalityWorklistFind,
  kStudyRootGet,
  kPatientRootGet,
};

// The UID text of a fixed class.
const char* FixedSOPClassText(FixedSOPClass c);
// Sets `uid` to the class's text; 1.
int FillFixedUID(UID& uid, FixedSOPClass c);

inline int FillVerificationUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::kVerification); }
inline int FillPatientRootFindUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::kPatientRootFind); }
inline int FillPatientRootMoveUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::kPatientRootMove); }
inline int FillStudyRootFindUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::kStudyRootFind); }
inline int FillStudyRootMoveUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::kStudyRootMove); }
inline int FillPatientStudyOnlyFindUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::kPatientStudyOnlyFind); }
inline int FillPatientStudyOnlyMoveUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::kPatientStudyOnlyMove); }
inline int FillStudyRootGetUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::kStudyRootGet); }
inline int FillPatientRootGetUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::kPatientRootGet); }
inline int FillModalityWorklistFindUID(UID& uid) { return FillFixedUID(uid, FixedSOPClass::kModalityWorklistFind); }

// A storage handler for one fixed storage class.
template <FixedSOPClass C>
class FixedClassStorage : public StandardStorage {
 public:
  int FillStorageClassUID(UID& uid) override { return FillFixedUID(uid, C); }
};

using CRStorage = FixedClassStorage<FixedSOPClass::kCRStorage>;
using CTStorage = FixedClassStorage<FixedSOPClass::kCTStorage>;
using USMultiframeStorage = FixedClassStorage<FixedSOPClass::kUSMultiframeStorage>;
using MRStorage = FixedClassStorage<FixedSOPClass::kMRStorage>;
using NMStorage = FixedClassStorage<FixedSOPClass::kNMStorage>;
using USStorage = FixedClassStorage<FixedSOPClass::kUSStorage>;
using SCStorage = FixedClassStorage<FixedSOPClass::kSCStorage>;
using StandaloneOverlayStorage = FixedClassStorage<FixedSOPClass::kStandaloneOverlayStorage>;
using StandaloneCurveStorage = FixedClassStorage<FixedSOPClass::kStandaloneCurveStorage>;
using StandaloneModalityLUTStorage = FixedClassStorage<FixedSOPClass::kStandaloneModalityLUTStorage>;
using StandaloneVOILUTStorage = FixedClassStorage<FixedSOPClass::kStandaloneVOILUTStorage>;
using PrivateStorage113619_4_2 = FixedClassStorage<FixedSOPClass::kPrivateStorage113619_4_2>;
using PrivateStorage113619_4_3 = FixedClassStorage<FixedSOPClass::kPrivateStorage113619_4_3>;
