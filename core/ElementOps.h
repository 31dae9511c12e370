#pragma once
// Element helpers: UIDs to elements and back, copies, attribute-tag lists, and the
// byte-order conversion of numeric values.

#include <cstdint>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "core/VR.h"

// A UI element from a UID (trailing spaces stripped, zero pad); none uid gives an empty
// element. None when memory runs out.
VR* MakeUIDElement(const UID* uid, uint16_t group, uint16_t element);
// A copy of tag and value (pad 0); VRCode and sequence items are not copied.
VR* CloneElement(const VR* v);
// Fills uid from an element of at most 64 bytes, dropping one pad; 1 on success.
int ElementToUID(UID& uid, const VR* v);
// An AT element listing the tags present in `object` (its group lengths are dropped);
// the object keeps its other elements.
VR* MakeTagListElement(uint16_t element, DICOMObject* object, uint16_t group);
// Pushes one empty element per listed tag into target; 1 when the list had a value.
int TagListToElements(const VR* list, DICOMObject* target);
// Reverses the byte order of a numeric value in place, in units chosen by VRCode.
void SwapValueByVR(VR* v);
