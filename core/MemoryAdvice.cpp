#include "core/MemoryAdvice.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// Linux 5.14 and later; older systems refuse it and the pages come one fault at a time.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// The first of the whole pages of `size` (a power of two) inside [bytes, bytes + count),
// their length in `length`; none when not one fits.
void* WholePages(void* bytes, size_t count, size_t size, size_t& length) {
  void* from = bytes;
  size_t space = count;
  if (!std::align(size, size, from, space)) return nullptr;
  length = space & ~(size - 1);
  return from;
}

}  // namespace

void AdviseHugePages(void* bytes, size_t count) {
  if (!bytes || count < kHugePagesWorthwhile) return;
#ifdef MADV_HUGEPAGE
  size_t length = 0;
  if (void* from = WholePages(bytes, count, kHugePage, length)) madvise(from, length, MADV_HUGEPAGE);
#endif
}

void PrefaultPages(void* bytes, size_t count) {
  if (!bytes) return;
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t length = 0;
  if (void* from = WholePages(bytes, count, page, length)) madvise(from, length, MADV_POPULATE_WRITE);
}
