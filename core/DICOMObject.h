#pragma once
// A set of data elements, filled by Push in any order and read out by Pop in tag
// order, with a made-up group-length element (gggg,0000) ahead of every group.
//
// Two phases: while filling, groups are kept in creation order, lookups work and every
// push keeps running byte counts (those of implicit VR little endian: 8 per element
// header, 12 per group length). The first Pop packages the object: lookups then find
// nothing and pushes are refused until it has been popped empty. Popping hands the
// element to the caller.

#include <cstdint>
#include <unordered_map>

#include "core/Array.h"
#include "core/VR.h"

// The elements of one group, as a heap ordered by tag. It owns the elements in it:
// destroying the group destroys those still there.
class VRGroupPQueue : public PQueueOfPtr<VR*> {
 public:
  explicit VRGroupPQueue(uint16_t group);
  ~VRGroupPQueue() override;

  // 0 (and nothing done) when the element's group differs; else its share is counted
  // (with what its sequence items already add, when it brings some).
  int Push(VR* v);
  // The element with the smallest tag, its share taken off Length; none when empty.
  VR* Pop();
  // A new (gggg,0000) UL element holding Length, little-endian.
  VR* MakeGroupLength() const;

  bool operator<(const VRGroupPQueue& o) const { return Group < o.Group; }
  bool operator>(const VRGroupPQueue& o) const { return o.Group < Group; }
  bool operator==(const VRGroupPQueue& o) const { return Group == o.Group; }

  uint16_t Group;
  uint32_t Length = 0;
};

// An element's share of the running counts: Length + 8, plus 1 when Length is odd.
inline uint32_t ElementShare(uint32_t length) { return length + 8 + (length & 1); }

class DICOMObject : public PQueueOfPtr<VRGroupPQueue*> {
 public:
  DICOMObject();
  virtual ~DICOMObject();

  DICOMObject(const DICOMObject&) = delete;
  DICOMObject& operator=(const DICOMObject&) = delete;

  // Appends an item to the sequence element pushed last; 1 when appended. The object
  // takes the item over through that element. 0 (the item stays the caller's) when that
  // element holds a value.
  virtual int PushSequenceItem(DICOMObject* item);
  // 1 when taken (also when a group length was dropped and destroyed), 0 when refused
  // during the read-out (the element then stays with the caller). A caller never touches
  // an element after pushing it.
  virtual int Push(VR* v);
  // The next element in tag order (group lengths made up), or none when exhausted.
  virtual VR* Pop();
  // Pops and destroys every element. Returns 1.
  virtual int Reset();

  // Lookups (filling phase only).
  VR* GetVR(uint16_t group, uint16_t element);
  int8_t GetByte(uint16_t group, uint16_t element);
  uint16_t GetUInt16(uint16_t group, uint16_t element);
  uint32_t GetUInt32(uint16_t group, uint16_t element);
  uint64_t GetUInt64(uint16_t group, uint16_t element);
  int GetNumber(uint16_t group, uint16_t element);
  // A new terminated copy of the value up to its first zero byte, at most
  // min(Length, maximum) characters; the caller frees it with delete[]. None when the
  // element is missing, empty or memory runs out.
  char* GetText(uint16_t group, uint16_t element, uint32_t maximum);

  // Results of the setters.
  enum SetResult : int {
    kNotSet = 0,
    kChanged = 1,  // an existing element took the new value
    kAdded = 2,    // a new element holds it
  };
  SetResult SetText(uint16_t group, uint16_t element, const char* text, uint16_t vrCode, int pad);
  SetResult SetByte(uint16_t group, uint16_t element, uint8_t value, uint16_t vrCode);
  SetResult SetUInt16(uint16_t group, uint16_t element, uint16_t value, uint16_t vrCode);
  SetResult SetUInt32(uint16_t group, uint16_t element, uint32_t value, uint16_t vrCode);

  // Removes and destroys the first element with v's tag; 1 when removed.
  int DeleteVR(VR* v);
  // Applies VR::SetIf with v to every element, descending into sequence items of
  // elements it did not act on. Returns 0.
  int SetIfInAll(VR* v);

  // Keeps the running counts right when the value of an element of this object changed
  // length in place (VR::SetIf, ReAlloc and the like do not know their object): call it
  // with the length the value had before. Does nothing during the read-out.
  void AdjustLength(VR* v, uint32_t oldLength);

  VRGroupPQueue* CurrentGroup = nullptr;
  VRGroupPQueue* LastGroup = nullptr;
  VR* LastVR = nullptr;
  uint32_t Length = 0;
  int Packaged = 0;
  Array<VRGroupPQueue*> GroupList{0};

 private:
  int Package();
  // The group of a number while filling, without scanning GroupList.
  VRGroupPQueue* FindGroup(uint16_t group);
  // Moves a group's and the object's counts from one share of an element to another.
  void AdjustCounts(VRGroupPQueue* group, uint32_t before, uint32_t after);
  // The common steps of the setters: an existing element re-allocated to `size`, or a
  // new one (kAdded, not yet pushed) to be filled and handed to Finish.
  SetResult PrepareValue(uint16_t group, uint16_t element, uint32_t size, uint16_t vrCode, VR*& target);
  SetResult Finish(SetResult result, VR* v);
  SetResult SetNumber(uint16_t group, uint16_t element, uint32_t value, uint32_t size, uint16_t vrCode);
  // Every group by number while filling (GroupList keeps their creation order).
  std::unordered_map<uint16_t, VRGroupPQueue*> GroupIndex;
};

class DICOMCommandObject : public DICOMObject {
 public:
  DICOMCommandObject() = default;
};

class DICOMDataObject : public DICOMObject {
 public:
  DICOMDataObject() = default;
};
