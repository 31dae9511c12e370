#pragma once
// The process-wide unique counter, starting at 1 and drawn atomically by every thread.
// Message identifiers are odd 16-bit draws, presentation-context identifiers odd 8-bit
// draws.

#include <cstdint>

uint32_t NextUniqueID32();
uint16_t NextUniqueID16();
uint8_t NextUniqueID8();
// The counter is first raised to the next odd value; the result is that value, and the
// counter becomes that value plus 1.
uint16_t NextOddUniqueID16();
uint8_t NextOddUniqueID8();

// The counter's present value, and a way to set it for tests.
uint32_t PeekUniqueCounter();
void SetUniqueCounter(uint32_t value);
