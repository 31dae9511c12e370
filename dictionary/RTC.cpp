#include "dictionary/RTC.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/MemoryAdvice.h"

namespace {

// Entries whose room MakeRoom takes from the system at once.
constexpr uint32_t kPrefaultEntries = 2048;

// Room for entries that Add fills one by one: left unconstructed, so that room reserved
// but never filled is never touched (and so costs no memory).
_RTCElement* NewEntries(uint32_t n) {
  return static_cast<_RTCElement*>(::operator new[](sizeof(_RTCElement) * size_t(n), std::nothrow));
}

// Fibonacci hashing: the top bits of the key times 2^32 / phi.
uint32_t SlotOf(uint32_t key, uint32_t shift) { return (key * 0x9E3779B1u) >> shift; }

}  // namespace

RTC::SortedTable::SortedTable(uint32_t capacity) : Capacity(capacity) {
  if (capacity == 0) return;
  Keys = new (std::nothrow) uint32_t[capacity];
  Entries = NewEntries(capacity);
}

// _RTCElement is trivially destructible: only the memory goes.
RTC::SortedTable::~SortedTable() {
  delete[] Keys;
  ::operator delete[](Entries);
  delete[] Slots;
}

void RTC::SortedTable::Index() {
  delete[] Slots;
  Slots = nullptr;
  SlotMask = 0;
  if (Count == 0 || Count > (1u << 30)) return;
  uint32_t size = 2;
  uint32_t shift = 31;
  for (; size < 2 * Count; size *= 2) --shift;
  Slots = new (std::nothrow) uint32_t[size];
  if (!Slots) return;
  SlotMask = size - 1;
  SlotShift = shift;
  std::fill(Slots, Slots + size, kEmptySlot);
  for (uint32_t i = 0; i < Count;) {
    uint32_t end = i + 1;
    while (end < Count && Keys[end] == Keys[i]) ++end;
    // Of equal keys, the one the search finds.
    const uint32_t at = end - i == 1 ? i : static_cast<uint32_t>(Search(Keys, Count, Keys[i]));
    uint32_t slot = SlotOf(Keys[i], SlotShift);
    while (Slots[slot] != kEmptySlot) slot = (slot + 1) & SlotMask;
    Slots[slot] = at;
    i = end;
  }
}

bool RTC::SortedTable::MakeRoom() {
  if (Count < Capacity) {
    // The room is taken from the system a stretch at a time, not a fault per page.
    if (Count % kPrefaultEntries == 0) {
      uint32_t n = Capacity - Count < kPrefaultEntries ? Capacity - Count : kPrefaultEntries;
      PrefaultPages(Keys + Count, sizeof(uint32_t) * n);
      PrefaultPages(Entries + Count, sizeof(_RTCElement) * n);
    }
    return true;
  }
  if (Capacity >= (1u << 31)) return false;
  uint32_t capacity = Capacity ? 2 * Capacity : 64;
  uint32_t* keys = new (std::nothrow) uint32_t[capacity];
  _RTCElement* entries = NewEntries(capacity);
  if (!keys || !entries) {
    delete[] keys;
    ::operator delete[](entries);
    return false;
  }
  std::copy(Keys, Keys + Count, keys);
  std::uninitialized_copy(Entries, Entries + Count, entries);
  delete[] Keys;
  ::operator delete[](Entries);
  Keys = keys;
  Entries = entries;
  Capacity = capacity;
  return MakeRoom();
}

void RTC::SortedTable::Add(uint32_t key, const _RTCElement& entry) {
  if (Count >= Capacity) return;
  Keys[Count] = key;
  new (&Entries[Count]) _RTCElement(entry);
  ++Count;
}

RTC::RTC(int keepKeywords, const char* file) : KeepKeywords(keepKeywords) {
  if (file) LoadDictionary(file);
}

RTC::~RTC() { UnloadDictionary(); }

int RTC::UnloadDictionary() {
  delete Table;
  Table = nullptr;
  return 1;
}

int RTC::Replace(SortedTable* table) {
  if (!table) return 0;
  UnloadDictionary();
  table->Index();
  Table = table;
  return 1;
}

uint32_t RTC::EntryCount() const { return Table ? Table->Count : 0; }

int RTC::Find(uint32_t key) const {
  if (!Table || !Table->Keys || Table->Count == 0) return -1;
  if (!Table->Slots) return static_cast<int>(Search(Table->Keys, Table->Count, key));
  for (uint32_t slot = SlotOf(key, Table->SlotShift);; slot = (slot + 1) & Table->SlotMask) {
    const uint32_t at = Table->Slots[slot];
    if (at == SortedTable::kEmptySlot) return -1;
    if (Table->Keys[at] == key) return static_cast<int>(at);
  }
}

// A binary search. Of equal keys the one found is the one a stepping search with halving
// strides meets, then walking on from where its strides stopped (the search this table
// was first looked up with): the stride itself, or the first equal key above it when it
// stopped below the key, the last one below when it stopped above.
int64_t RTC::Search(const uint32_t* keys, int64_t count, uint32_t key) {
  const uint32_t* first = std::lower_bound(keys, keys + count, key);
  if (first == keys + count || *first != key) return -1;
  const int64_t low = first - keys;
  if (low + 1 == count || keys[low + 1] != key) return low;
  const int64_t high = std::upper_bound(first, keys + count, key) - keys - 1;
  int64_t p = count / 2;
  int64_t s = p - 1;
  for (;;) {
    if (keys[p] == key) return p;
    p += keys[p] > key ? -s : s;
    if (p >= count || p < 0) {
      p = count - 1;
      break;
    }
    if (p == 0 || s == 0) break;
    s /= 2;
  }
  if (keys[p] == key) return p;
  return keys[p] < key ? low : high;
}

uint16_t RTC::LookupTag(uint16_t group, uint16_t element, char* text, size_t textSize) const {
  if (text && textSize) text[0] = 0;
  int at = Find(KeyOf(group, element));
  if (at < 0) return 0;
  const _RTCElement& e = Table->Entries[at];
  if (text && textSize && e.Keyword) {
    size_t n = strnlen(e.Keyword, textSize - 1);
    std::memcpy(text, e.Keyword, n);
    text[n] = 0;
  }
  return e.VRCode;
}

int RTC::FillVRCode(VR* v) const {
  if (!v) return 0;
  int at = Find(KeyOf(v->Group, v->Element));
  if (at < 0 || Table->Entries[at].VRCode == 0) return 0;
  if (v->VRCode == 0) v->VRCode = Table->Entries[at].VRCode;
  return 1;
}

int RTC::FindByKeyword(_RTCElement& e) const {
  if (!Table || !e.Keyword) return 0;
  for (uint32_t i = 0; i < Table->Count; ++i) {
    const _RTCElement& t = Table->Entries[i];
    if (t.Keyword && std::strcmp(t.Keyword, e.Keyword) == 0) {
      e.Group = t.Group;
      e.Element = t.Element;
      e.VRCode = t.VRCode;
      return 1;
    }
  }
  return 0;
}

// Popping is the only way through an object; the temporary holds the elements meanwhile.
// The made-up group lengths that come out are dropped by the pushes.
int RTC::FillVRCodes(DICOMObject* object) const {
  if (!object) return 0;
  DICOMObject hold;
  auto move = [](DICOMObject& from, DICOMObject& to, const RTC* dictionary) {
    while (VR* v = from.Pop()) {
      if (dictionary) dictionary->FillVRCode(v);
      if (!to.Push(v)) delete v;
    }
  };
  move(*object, hold, this);
  move(hold, *object, nullptr);
  return 1;
}
