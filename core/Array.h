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
#include <utility>
#include <vector>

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

  // Appends a copy of the value at the end; returns the value.
  T& Add(const T& value) {
    Items->push_back(value);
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

  // Room for n values, so that large lists fill without re-allocating.
  void Reserve(uint32_t n) { Items->reserve(n); }

  int ClearOnDestroy = 1;

 protected:
  // Direct access for the heaps' sift steps.
  T& Slot(uint32_t i) { return (*Items)[i]; }
  const T& Slot(uint32_t i) const { return (*Items)[i]; }
  void RemoveLast() { Items->pop_back(); }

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

  // Inserts an element by its pointee's less-than; returns it.
  T* Push(T* element) {
    this->Add(element);
    uint32_t n = this->Count();
    if (n == 1) return element;
    uint32_t i = n - 1;
    do {
      uint32_t p = (i - 1) / 2;
      if (!(*this->Slot(i) < *this->Slot(p))) break;
      std::swap(this->Slot(i), this->Slot(p));
      i = p;
    } while (i > 0);
    return element;
  }

  // Takes out the smallest element; none when empty.
  T* Pop() {
    uint32_t n = this->Count();
    if (n == 0) return nullptr;
    if (n == 1) {
      LastPopped = this->Slot(0);
      this->RemoveLast();
      return LastPopped;
    }
    LastPopped = this->Slot(0);
    T* m = this->Slot(n - 1);
    this->RemoveLast();
    n -= 1;
    uint32_t h = 0;
    for (;;) {
      uint32_t l = 2 * h + 1, r = l + 1;
      if (r >= n) {
        if (l < n && *this->Slot(l) < *m) {
          this->Slot(h) = this->Slot(l);
          h = l;
        }
        break;
      }
      uint32_t c = (*this->Slot(r) < *this->Slot(l)) ? r : l;
      if (!(*this->Slot(c) < *m)) break;
      this->Slot(h) = this->Slot(c);
      h = c;
    }
    this->Slot(h) = m;
    return LastPopped;
  }

  T* LastPopped = nullptr;
};

template <class T>
class PQueue : public Array<T> {
 public:
  PQueue() = default;

  const T& Push(const T& element) {
    this->Add(element);
    uint32_t n = this->Count();
    if (n == 1) return element;
    uint32_t i = n - 1;
    do {
      uint32_t p = (i - 1) / 2;
      if (!(this->Slot(i) < this->Slot(p))) break;
      std::swap(this->Slot(i), this->Slot(p));
      i = p;
    } while (i > 0);
    return element;
  }

  // Takes out the smallest value; an empty value when the queue is empty.
  T Pop() {
    uint32_t n = this->Count();
    if (n == 0) return T();
    LastPopped = this->Slot(0);
    if (n == 1) {
      this->RemoveLast();
      return LastPopped;
    }
    T m = this->Slot(n - 1);
    this->RemoveLast();
    n -= 1;
    uint32_t h = 0;
    for (;;) {
      uint32_t l = 2 * h + 1, r = l + 1;
      if (r >= n) {
        if (l < n && this->Slot(l) < m) {
          this->Slot(h) = this->Slot(l);
          h = l;
        }
        break;
      }
      uint32_t c = (this->Slot(r) < this->Slot(l)) ? r : l;
      if (!(this->Slot(c) < m)) break;
      this->Slot(h) = this->Slot(c);
      h = c;
    }
    this->Slot(h) = m;
    return LastPopped;
  }

  T LastPopped{};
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
