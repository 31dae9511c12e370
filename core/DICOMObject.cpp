#include "core/DICOMObject.h"

#include <cstring>
#include <new>

#include "core/ByteOrder.h"
#include "core/ReportError.h"
#include "core/WellKnown.h"

namespace {

constexpr uint32_t kGroupLengthShare = 12;  // (gggg,0000): tag, length, 4-byte value
constexpr uint32_t kItemShare = 16;         // item header and delimiter

// Counts never wrap below zero, even when a value changed behind the object's back.
void Subtract(uint32_t& count, uint32_t n) { count = count > n ? count - n : 0; }

void Change(uint32_t& count, uint32_t before, uint32_t after) {
  if (after >= before)
    count += after - before;
  else
    Subtract(count, before - after);
}

// What an element's sequence items add to the counts: 16 for the sequence, and each
// item's own length plus 16.
uint32_t SequenceShare(const VR* v) {
  if (!v->SequenceItems) return 0;
  uint32_t share = kItemShare;
  for (uint32_t i = 0; i < v->SequenceItems->Count(); ++i) {
    const DICOMObject* item = v->SequenceItems->Get(i);
    share += (item ? item->Length : 0) + kItemShare;
  }
  return share;
}

// An element's whole share of its group's and its object's counts.
uint32_t Contribution(const VR* v) { return ElementShare(v->Length) + SequenceShare(v); }

void WriteLittleEndian(VR* v, uint32_t value, uint32_t size) {
  StoreLE(static_cast<unsigned char*>(v->Data), value, size);
}

}  // namespace

// ---- VRGroupPQueue ----

VRGroupPQueue::VRGroupPQueue(uint16_t group) : Group(group) {}

// A group owns the elements still in it.
VRGroupPQueue::~VRGroupPQueue() {
  for (uint32_t i = 0; i < Count(); ++i) delete Get(i);
  Clear();
}

int VRGroupPQueue::Push(VR* v) {
  if (!v || v->Group != Group) return 0;
  if (!PQueueOfPtr<VR*>::Push(v)) return 0;
  Length += Contribution(v);
  return 1;
}

VR* VRGroupPQueue::Pop() {
  VR* v = PQueueOfPtr<VR*>::Pop();
  if (v) Subtract(Length, Contribution(v));
  return v;
}

VR* VRGroupPQueue::MakeGroupLength() const {
  VR* v = new (std::nothrow) VR(Group, 0, 4, true);
  if (!v) {
    ReportError(1, "VR: out of memory allocating %d bytes\n", 4);
    return nullptr;
  }
  if (v->Data) WriteLittleEndian(v, Length, 4);
  v->VRCode = VRCodeOf('U', 'L');
  return v;
}

// ---- DICOMObject ----

DICOMObject::DICOMObject() = default;

DICOMObject::~DICOMObject() { DICOMObject::Reset(); }

int DICOMObject::Reset() {
  // Every group is in exactly one place: the creation list while filling, the queue or
  // CurrentGroup during the read-out. Each group destroys the elements left in it.
  for (uint32_t i = 0; i < GroupList.Count(); ++i) delete GroupList.Get(i);
  GroupList.Clear();
  GroupIndex.clear();
  for (uint32_t i = 0; i < Count(); ++i) delete Get(i);
  Clear();
  delete CurrentGroup;
  CurrentGroup = nullptr;
  LastGroup = nullptr;
  LastVR = nullptr;
  Length = 0;
  Packaged = 0;
  return 1;
}

VRGroupPQueue* DICOMObject::FindGroup(uint16_t group) {
  auto it = GroupIndex.find(group);
  return it == GroupIndex.end() ? nullptr : it->second;
}

int DICOMObject::Push(VR* v) {
  if (Packaged || !v) return 0;
  if (v->Length == kUndefinedLength) v->Length = 0;
  if (v->Element == 0) {
    // Group lengths are made again at read-out.
    delete v;
    return 1;
  }
  VRGroupPQueue* group = (LastGroup && LastGroup->Group == v->Group) ? LastGroup : FindGroup(v->Group);
  uint32_t added = 0;
  if (!group) {
    group = new (std::nothrow) VRGroupPQueue(v->Group);
    if (!group) return 0;
    uint32_t before = GroupList.Count();
    GroupList.Add(group);
    if (GroupList.Count() == before) {
      delete group;
      return 0;
    }
    GroupIndex[v->Group] = group;
    added = kGroupLengthShare;
  }
  if (!group->Push(v)) {
    // Only a node allocation can fail here; a group made for v goes again.
    if (added) {
      GroupList.RemoveAt(GroupList.Count() - 1);
      GroupIndex.erase(group->Group);
      delete group;
    }
    return 0;
  }
  Length += added + Contribution(v);
  LastGroup = group;
  LastVR = v;
  return 1;
}

int DICOMObject::PushSequenceItem(DICOMObject* item) {
  if (Packaged || !LastVR || !LastGroup || !item || item == this) return 0;
  // An element with a value of its own is no sequence: a writer could keep only one of
  // the two, so an item after it (a stray item in a stream) has nowhere to go.
  if (LastVR->Length != 0 && !LastVR->SequenceItems) return 0;
  if (!LastVR->SequenceItems) {
    LastVR->SequenceItems = new (std::nothrow) Array<DICOMObject*>();
    if (!LastVR->SequenceItems) return 0;
    LastGroup->Length += kItemShare;
    Length += kItemShare;
  }
  uint32_t before = LastVR->SequenceItems->Count();
  LastVR->SequenceItems->Add(item);
  if (LastVR->SequenceItems->Count() == before) return 0;
  LastGroup->Length += item->Length + kItemShare;
  Length += item->Length + kItemShare;
  return 1;
}

int DICOMObject::Package() {
  CurrentGroup = nullptr;
  uint32_t n = GroupList.Count();
  if (n == 0) return 0;
  Reserve(n);
  uint32_t moved = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!PQueueOfPtr<VRGroupPQueue*>::Push(GroupList.Get(i))) break;
    ++moved;
  }
  if (moved < n) {
    // Out of room for the queue: undo, the object stays filling.
    while (Count() > 0) RemoveAt(Count() - 1);
    return 0;
  }
  GroupList.Clear();
  GroupIndex.clear();
  Packaged = 1;
  return 1;
}

VR* DICOMObject::Pop() {
  if (!Packaged && !Package()) return nullptr;
  for (;;) {
    if (!CurrentGroup) {
      if (Count() == 0) {
        // The read-out is over: the object is empty and filling again.
        Packaged = 0;
        LastGroup = nullptr;
        LastVR = nullptr;
        Length = 0;
        return nullptr;
      }
      CurrentGroup = PQueueOfPtr<VRGroupPQueue*>::Pop();
      Subtract(Length, kGroupLengthShare);
      if (VR* groupLength = CurrentGroup->MakeGroupLength()) return groupLength;
    }
    if (VR* v = CurrentGroup->Pop()) {
      Subtract(Length, Contribution(v));
      return v;
    }
    delete CurrentGroup;
    CurrentGroup = nullptr;
  }
}

VR* DICOMObject::GetVR(uint16_t group, uint16_t element) {
  if (Packaged) return nullptr;
  VRGroupPQueue* g = FindGroup(group);
  if (!g) return nullptr;
  for (uint32_t i = 0; i < g->Count(); ++i) {
    VR* v = g->Get(i);
    if (v->Element == element) return v;
  }
  return nullptr;
}

int8_t DICOMObject::GetByte(uint16_t group, uint16_t element) {
  VR* v = GetVR(group, element);
  if (!v || !v->Data || v->Length == 0) return 0;
  return static_cast<int8_t>(*static_cast<unsigned char*>(v->Data));
}

// A getter of the element, 0 when it is missing.
template <class R>
static R ValueOrZero(const VR* v, R (VR::*get)() const) {
  return v ? (v->*get)() : 0;
}

uint16_t DICOMObject::GetUInt16(uint16_t group, uint16_t element) {
  return ValueOrZero(GetVR(group, element), &VR::GetUInt16);
}
uint32_t DICOMObject::GetUInt32(uint16_t group, uint16_t element) {
  return ValueOrZero(GetVR(group, element), &VR::GetUInt32);
}
uint64_t DICOMObject::GetUInt64(uint16_t group, uint16_t element) {
  return ValueOrZero(GetVR(group, element), &VR::GetUInt64);
}
int DICOMObject::GetNumber(uint16_t group, uint16_t element) {
  return ValueOrZero(GetVR(group, element), &VR::GetNumber);
}

char* DICOMObject::GetText(uint16_t group, uint16_t element, uint32_t maximum) {
  VR* v = GetVR(group, element);
  if (!v || !v->Data || v->Length == 0) return nullptr;
  uint32_t limit = v->Length < maximum ? v->Length : maximum;
  const char* value = static_cast<const char*>(v->Data);
  uint32_t n = 0;
  while (n < limit && value[n] != 0) ++n;
  char* text = new (std::nothrow) char[n + 1];
  if (!text) return nullptr;
  std::memcpy(text, value, n);
  text[n] = 0;
  return text;
}

void DICOMObject::AdjustCounts(VRGroupPQueue* group, uint32_t before, uint32_t after) {
  Change(group->Length, before, after);
  Change(Length, before, after);
}

void DICOMObject::AdjustLength(VR* v, uint32_t oldLength) {
  if (!v || Packaged) return;
  if (VRGroupPQueue* g = FindGroup(v->Group)) AdjustCounts(g, ElementShare(oldLength), ElementShare(v->Length));
}

// Re-allocates an existing element to `size` (its sequence items go) or adds a new one
// with the given VR; the value is left for the caller to fill. Result as the setters.
DICOMObject::SetResult DICOMObject::PrepareValue(uint16_t group, uint16_t element, uint32_t size, uint16_t vrCode,
                                                 VR*& target) {
  target = nullptr;
  if (VR* v = GetVR(group, element)) {
    uint32_t before = Contribution(v);
    int ok = v->ReAlloc(size);
    AdjustCounts(FindGroup(group), before, Contribution(v));
    if (!ok) return kNotSet;
    target = v;
    return kChanged;
  }
  VR* v = new (std::nothrow) VR(group, element, size, true);
  if (!v) return kNotSet;
  if (size && !v->Data) {
    delete v;
    return kNotSet;
  }
  v->VRCode = vrCode;
  target = v;
  return kAdded;
}

// Pushes an element made by PrepareValue once its value is in place.
DICOMObject::SetResult DICOMObject::Finish(SetResult result, VR* v) {
  if (result != kAdded) return result;
  if (Push(v)) return kAdded;
  delete v;
  return kNotSet;
}

DICOMObject::SetResult DICOMObject::SetText(uint16_t group, uint16_t element, const char* text, uint16_t vrCode,
                                            int pad) {
  if (!text) text = "";
  size_t n = std::strlen(text);
  if (n >= 0xFFFFFFFFu) return kNotSet;
  VR* v;
  SetResult result = PrepareValue(group, element, static_cast<uint32_t>(n), vrCode, v);
  if (result == kNotSet) return kNotSet;
  if (n) {
    std::memcpy(v->Data, text, n);
    if (n & 1) static_cast<char*>(v->Data)[n] = pad ? ' ' : 0;
  }
  return Finish(result, v);
}

DICOMObject::SetResult DICOMObject::SetNumber(uint16_t group, uint16_t element, uint32_t value, uint32_t size,
                                              uint16_t vrCode) {
  VR* existing = GetVR(group, element);
  if (existing && existing->Length != size) return kNotSet;
  VR* v;
  SetResult result = PrepareValue(group, element, size, vrCode, v);
  if (result == kNotSet) return kNotSet;
  WriteLittleEndian(v, value, size);
  return Finish(result, v);
}

DICOMObject::SetResult DICOMObject::SetByte(uint16_t group, uint16_t element, uint8_t value, uint16_t vrCode) {
  return SetNumber(group, element, value, 2, vrCode);
}

DICOMObject::SetResult DICOMObject::SetUInt16(uint16_t group, uint16_t element, uint16_t value, uint16_t vrCode) {
  return SetNumber(group, element, value, 2, vrCode);
}

DICOMObject::SetResult DICOMObject::SetUInt32(uint16_t group, uint16_t element, uint32_t value, uint16_t vrCode) {
  return SetNumber(group, element, value, 4, vrCode);
}

int DICOMObject::DeleteVR(VR* v) {
  if (Packaged || !v) return 0;
  VRGroupPQueue* g = FindGroup(v->Group);
  if (!g) return 0;
  uint32_t i = 0;
  while (i < g->Count() && g->Get(i)->Element != v->Element) ++i;
  if (i == g->Count()) return 0;
  VR* found = g->Get(i);
  g->RemoveHeapAt(i);
  uint32_t share = Contribution(found);
  Subtract(g->Length, share);
  Subtract(Length, share);
  if (g->Count() == 0) {
    // An empty group is gone, with its group length.
    for (uint32_t k = 0; k < GroupList.Count(); ++k) {
      if (GroupList.Get(k) == g) {
        GroupList.RemoveAt(k);
        break;
      }
    }
    GroupIndex.erase(g->Group);
    Subtract(Length, kGroupLengthShare + g->Length);
    delete g;
    LastGroup = nullptr;
  }
  delete found;
  LastVR = nullptr;
  return 1;
}

int DICOMObject::SetIfInAll(VR* v) {
  if (Packaged || !v) return 0;
  for (uint32_t gi = 0; gi < GroupList.Count(); ++gi) {
    VRGroupPQueue* g = GroupList.Get(gi);
    for (uint32_t i = 0; i < g->Count(); ++i) {
      VR* e = g->Get(i);
      uint32_t before = Contribution(e);
      if (!e->SetIf(v) && e->SequenceItems) {
        for (uint32_t k = 0; k < e->SequenceItems->Count(); ++k) e->SequenceItems->Get(k)->SetIfInAll(v);
      }
      // A value or an item that changed length changes the counts above it.
      AdjustCounts(g, before, Contribution(e));
    }
  }
  return 0;
}
