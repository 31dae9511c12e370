#include "core/MemoryAdvice.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// Linux 5.14 and later; older systems refuse it and the pages come one fault at a time.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// The whole pages of `size` inside [bytes, bytes + count), or an empty range.
void WholePages(void* bytes, size_t count, uintptr_t size, uintptr_t& from, uintptr_t& to) {
  from = (reinterpret_cast<uintptr_t>(bytes) + size - 1) & ~(size - 1);
  to = (reinterpret_cast<uintptr_t>(bytes) + count) & ~(size - 1);
}

}  // namespace

void AdviseHugePages(void* bytes, size_t count) {
  if (!bytes || count < kHugePagesWorthwhile) return;
#ifdef MADV_HUGEPAGE
  uintptr_t from, to;
  WholePages(bytes, count, kHugePage, from, to);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

void PrefaultPages(void* bytes, size_t count) {
  if (!bytes) return;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t from, to;
  WholePages(bytes, count, page, from, to);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}
