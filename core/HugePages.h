#pragma once
// Large values are read or received straight into fresh memory. Faulting that in page
// by page costs more than filling it, so such memory is offered to the system for huge
// pages where it has them.

#include <cstddef>

// Areas from this size on are worth the advice.
constexpr size_t kHugePagesWorthwhile = size_t{8} << 20;

// Advises huge pages for the whole 2 MiB pages inside [bytes, bytes + count); does nothing
// for smaller areas or where the system has no such advice.
void AdviseHugePages(void* bytes, size_t count);
