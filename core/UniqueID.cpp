#include "core/UniqueID.h"

#include <atomic>

namespace {
// The one process-wide counter; every draw reads and advances it in one atomic step.
std::atomic<uint32_t> g_counter{1};

// Moves the counter to its next odd value (itself when odd), returns that value and
// leaves the counter one above it.
uint32_t NextOdd() {
  uint32_t current = g_counter.load();
  uint32_t odd;
  do {
    odd = current | 1u;
  } while (!g_counter.compare_exchange_weak(current, odd + 1));
  return odd;
}
}  // namespace

uint32_t NextUniqueID32() { return g_counter.fetch_add(1); }
uint16_t NextUniqueID16() { return static_cast<uint16_t>(g_counter.fetch_add(1)); }
uint8_t NextUniqueID8() { return static_cast<uint8_t>(g_counter.fetch_add(1)); }
uint16_t NextOddUniqueID16() { return static_cast<uint16_t>(NextOdd()); }
uint8_t NextOddUniqueID8() { return static_cast<uint8_t>(NextOdd()); }

uint32_t PeekUniqueCounter() { return g_counter.load(); }
void SetUniqueCounter(uint32_t value) { g_counter.store(value); }
