#pragma once
// The toolkit's list and priority-queue templates.
//
// Array<T> is an ordered list. Its nodes live in contiguous storage (only the order of
// elements is observable). PQueueOfPtr<T*> and PQueue<T> are binary min-heaps laid out in
// the list of their Array base; their sift rules are fixed exactly, because they decide
// the read-out order of equal keys (objects pop their elements through them).
//
// Lists of pointers never own their pointees: the owner destroys what they point to.

#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/ReportError.h"

template <class T>
class Array {
 public:
  Array() : Items(&Own) {}
  explicit Array(int clearOnDestroy) : ClearOnDestroy(clearOnDestroy), Items(&Own) {}

  // A copy has nodes of its own: destroying either list frees nothing of the other.
  Array(const Array& other) : ClearOnDestroy(other.ClearOnDestroy), Own(*other.Items), Items(&Own) {}
  Array& operator=(const Array& other) {
    if (this != &other) {
      std::vector<T> copy(*other.Items);
      Items->swap(copy);
    }
    return *this;
  }

  // A view shares another list's nodes and never releases them; it must not outlive it.
  struct ViewOf {
    explicit ViewOf(Array& a) : Source(&a) {}
    Array* Source;
  };
  explicit Array(ViewOf view) : ClearOnDestroy(0), Items(view.Source->Items) {}

  virtual ~Array() {
    if (ClearOnDestroy && Items == &Own) Clear();
  }

  // Appends a copy of the value at the end; returns the value. When no room can be
  // obtained the list is left as it was, the failure is reported and the returned
  // reference is a spare empty value (Count tells the caller).
  T& Add(const T& value) {
    try {
      Items->push_back(value);
    } catch (const std::bad_alloc&) {
      ReportError(1, "Array: out of memory adding element %d\n", static_cast<int>(Count()));
      Spare = T();
      return Spare;
    }
    return Items->back();
  }

  // The value at an index; an empty value (none for pointer lists) past the end.
  T& Get(uint32_t index) {
    if (index >= Count()) {
      Spare = T();
      return Spare;
    }
    return (*Items)[index];
  }
  const T& Get(uint32_t index) const {
    if (index >= Count()) return EmptyValue();
    return (*Items)[index];
  }
  T& operator[](uint32_t index) { return Get(index); }
  const T& operator[](uint32_t index) const { return Get(index); }

  // Removes the node at an index (the value is not destroyed); 0 when past the end.
  int RemoveAt(uint32_t index) {
    if (index >= Count()) return 0;
    Items->erase(Items->begin() + index);
    return 1;
  }

  void Clear() { Items->clear(); }

  uint32_t Count() const { return static_cast<uint32_t>(Items->size()); }
  bool Empty() const { return Items->empty(); }

  // Room for n values, so that large lists fill without re-allocating. Only a hint:
  // when no room can be obtained now, Add reports the failure later.
  void Reserve(uint32_t n) {
    try {
      Items->reserve(n);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }

  int ClearOnDestroy = 1;

 protected:
  // Direct access for the heaps' sift steps.
  T& Slot(uint32_t i) { return (*Items)[i]; }
  const T& Slot(uint32_t i) const { return (*Items)[i]; }
  void RemoveLast() { Items->pop_back(); }

  // The heap steps shared by both queues; `less` compares two stored values. Equal keys
  // never move past each other on the way up, and an element equal to the one being
  // placed stays above it on the way down: these rules fix the order of equal keys.
  template <class Less>
  void SiftUp(uint32_t i, Less less) {
    while (i > 0) {
      uint32_t p = (i - 1) / 2;
      if (!less(Slot(i), Slot(p))) break;
      std::swap(Slot(i), Slot(p));
      i = p;
    }
  }
  // Places m in the hole at h, moving smaller children up; returns where m went.
  template <class Less>
  uint32_t SiftDown(uint32_t h, T m, Less less) {
    uint32_t n = Count();
    for (;;) {
      uint32_t l = 2 * h + 1, r = l + 1;
      if (r >= n) {
        if (l < n && less(Slot(l), m)) {
          Slot(h) = Slot(l);
          h = l;
        }
        break;
      }
      uint32_t c = less(Slot(r), Slot(l)) ? r : l;
      if (!less(Slot(c), m)) break;
      Slot(h) = Slot(c);
      h = c;
    }
    Slot(h) = m;
    return h;
  }
  // Appends and sifts up; false when the node could not be added.
  template <class Less>
  bool HeapPush(const T& value, Less less) {
    uint32_t before = Count();
    Add(value);
    if (Count() == before) return false;
    SiftUp(before, less);
    return true;
  }
  // Takes out the value at the top (the queue must not be empty).
  template <class Less>
  T HeapPop(Less less) {
    T top = Slot(0);
    T m = Slot(Count() - 1);
    RemoveLast();
    if (Count() > 0) SiftDown(0, m, less);
    return top;
  }
  // Takes out the value at any index and restores the heap order; 0 past the end.
  template <class Less>
  int HeapRemoveAt(uint32_t index, Less less) {
    if (index >= Count()) return 0;
    T m = Slot(Count() - 1);
    RemoveLast();
    if (index == Count()) return 1;  // it was the last node
    uint32_t h = SiftDown(index, m, less);
    if (h == index) SiftUp(index, less);
    return 1;
  }

 private:
  static const T& EmptyValue() {
    static const T empty{};
    return empty;
  }
  std::vector<T> Own;
  std::vector<T>* Items;
  T Spare{};
};

template <class T>
class PQueueOfPtr;

template <class T>
class PQueueOfPtr<T*> : public Array<T*> {
 public:
  PQueueOfPtr() = default;

  // Inserts an element by its pointee's less-than; returns it, or none when no node
  // could be added (the queue is unchanged and still owns nothing of it).
  T* Push(T* element) { return this->HeapPush(element, Less) ? element : nullptr; }

  // Takes out the smallest element; none when empty.
  T* Pop() {
    if (this->Count() == 0) return nullptr;
    LastPopped = this->HeapPop(Less);
    return LastPopped;
  }

  // Unlinks the element at a list index and re-establishes the heap order (RemoveAt
  // would not); 1 when removed. The pointee is not destroyed.
  int RemoveHeapAt(uint32_t index) { return this->HeapRemoveAt(index, Less); }

  T* LastPopped = nullptr;

 private:
  static bool Less(T* const& a, T* const& b) { return *a < *b; }
};

template <class T>
class PQueue : public Array<T> {
 public:
  PQueue() = default;

  // Inserts a copy by T's less-than; returns the value given.
  const T& Push(const T& element) {
    this->HeapPush(element, Less);
    return element;
  }

  // Takes out the smallest value; an empty value when the queue is empty.
  T Pop() {
    if (this->Count() == 0) return T();
    LastPopped = this->HeapPop(Less);
    return LastPopped;
  }

  // As PQueueOfPtr::RemoveHeapAt.
  int RemoveHeapAt(uint32_t index) { return this->HeapRemoveAt(index, Less); }

  T LastPopped{};

 private:
  static bool Less(const T& a, const T& b) { return a < b; }
};

// A key and a value; comparisons look at the key alone.
template <class K, class V>
struct FixedArrayElement {
  K Key{};
  V Value{};
  bool operator<(const FixedArrayElement& o) const { return Key < o.Key; }
  bool operator>(const FixedArrayElement& o) const { return o.Key < Key; }
  bool operator==(const FixedArrayElement& o) const { return Key == o.Key; }
};
