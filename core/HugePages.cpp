/*
 * Narrows a large area to its whole huge pages and hints them to madvise, whose failure is
 * ignored.
 */
#include "core/HugePages.h"

#include <sys/mman.h>

#include <cstdint>

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

}  // namespace

void AdviseHugePages(void* bytes, size_t count) {
  if (!bytes || count < kHugePagesWorthwhile) return;
#ifdef MADV_HUGEPAGE
  // Start rounds up and end rounds down, keeping neighbouring memory out: 8 MiB at address 3 MiB
  // advises 4 to 10 MiB.
  uintptr_t from = (reinterpret_cast<uintptr_t>(bytes) + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t to = (reinterpret_cast<uintptr_t>(bytes) + count) & ~(kHugePage - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}
