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
  delete[] Marks;
}

void RTC::SortedTable::Mark() {
  delete[] Marks;
  MarkCount = (Count + kMarkStride - 1) / kMarkStride;
  Marks = MarkCount ? new (std::nothrow) uint32_t[MarkCount] : nullptr;
  if (!Marks) {
    MarkCount = 0;
    return;
  }
  for (uint32_t i = 0; i < MarkCount; ++i) Marks[i] = Keys[i * kMarkStride];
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
  table->Mark();
  Table = table;
  return 1;
}

uint32_t RTC::EntryCount() const { return Table ? Table->Count : 0; }

// A binary search. Of equal keys the one found is the one a stepping search with halving
// strides meets, then walking on from where its strides stopped (the search this table
// was first looked up with): the stride itself, or the first equal key above it when it
// stopped below the key, the last one below when it stopped above. Logarithmic time
// either way.
int RTC::Find(uint32_t key) const {
  if (!Table || !Table->Keys || Table->Count == 0) return -1;
  const uint32_t* keys = Table->Keys;
  const int64_t count = Table->Count;
  // The first key not below the one sought: after the j marks below it, and not beyond
  // the mark that is not.
  const uint32_t* from = keys;
  const uint32_t* to = keys + count;
  if (Table->Marks) {
    const uint32_t stride = SortedTable::kMarkStride;
    const int64_t j = std::lower_bound(Table->Marks, Table->Marks + Table->MarkCount, key) - Table->Marks;
    if (j > 0) from = keys + (j - 1) * stride + 1;
    if (j < Table->MarkCount) to = keys + j * stride + 1;
  }
  const uint32_t* first = std::lower_bound(from, to, key);
  if (first == keys + count || *first != key) return -1;
  const int64_t low = first - keys;
  if (low + 1 == count || keys[low + 1] != key) return static_cast<int>(low);
  const int64_t high = std::upper_bound(first, keys + count, key) - keys - 1;
  int64_t p = count / 2;
  int64_t s = p - 1;
  for (;;) {
    if (keys[p] == key) return static_cast<int>(p);
    p += keys[p] > key ? -s : s;
    if (p >= count || p < 0) {
      p = count - 1;
      break;
    }
    if (p == 0 || s == 0) break;
    s /= 2;
  }
  if (keys[p] == key) return static_cast<int>(p);
  return static_cast<int>(keys[p] < key ? low : high);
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
