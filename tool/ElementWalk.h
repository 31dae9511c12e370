#pragma once
// What the readable and the JSON dumps share: the elements of an object taken out in tag
// order and put back afterwards, the VR an element is shown with, its keyword, and the
// encapsulated pixel data fragments kept as items of their element.

#include <cstdint>
#include <string>
#include <vector>

#include "core/DICOMObject.h"
#include "core/VR.h"

// The elements of `object` in tag order, for reading; they go back into it when this
// ends, so the object is left as it was. The group lengths an object makes up when read
// out are not among them (the file's own are never kept).
class HeldElements {
 public:
  explicit HeldElements(DICOMObject& object);
  ~HeldElements();
  HeldElements(const HeldElements&) = delete;
  HeldElements& operator=(const HeldElements&) = delete;

  const std::vector<VR*>& List() const { return Elements; }
  // The element of a tag at this level, or nullptr.
  const VR* Find(uint16_t group, uint16_t element) const;

 private:
  DICOMObject& Object;
  std::vector<VR*> Elements;
};

// The VR an element is shown with: the one its stream gave (explicit VR), else the
// dictionary's; 0 when neither names a VR.
uint16_t ShownVR(const VR& v);
// The dictionary's keyword of a tag, or a word for the private and unknown ones.
std::string KeywordOf(uint16_t group, uint16_t element);

// Pixel data kept as fragments (encapsulated): the element holds items, not a sequence.
bool IsPixelData(const VR& v);
bool IsEncapsulated(const VR& v);
// The value of each fragment of encapsulated pixel data, the offset table first; a
// fragment is an item holding one (FFFE,E000) element.
std::vector<const VR*> FragmentsOf(const VR& v);

// The number of value bytes an element of `vr` holds per value when it has numbers
// (0 for text and for bytes shown as bytes).
unsigned NumberSizeOf(uint16_t vr);
// The length of a valid UTF-8 sequence starting at p[0] (at most n bytes), 0 if none.
unsigned Utf8SequenceAt(const unsigned char* p, size_t n);
// A text value: its bytes without the trailing pad (spaces, and the zero of UI).
std::string TrimmedText(const VR& v);
// A text value split at its backslashes (the value separator of multi-valued VRs).
std::vector<std::string> SplitValues(const std::string& text);
// VRs whose text is one value whatever it holds (LT, ST, UT, UR).
bool IsSingleText(uint16_t vr);
// One number of a number VR (US SS UL SL SV UV FL FD OF OD OL OV) at `p`, little endian,
// in decimal; floating-point values in the fewest digits that read back the same.
// `finite` is set false for NaN and the infinities (shown as nan, inf, -inf).
std::string NumberText(const unsigned char* p, uint16_t vr, bool* finite = nullptr);

// Prints a data set on standard output in the format -o chose (text or JSON); a text
// dump starts with a line naming `title` when there is one.
void PrintDataSet(DICOMObject& object, const char* title = nullptr);
