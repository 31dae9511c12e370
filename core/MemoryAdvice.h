#pragma once
// Advice to the system about fresh memory that is about to be filled. Taking pages one
// fault at a time costs more than filling them: large values get huge pages where the
// system has them, and smaller areas known to be filled whole are taken in one go.

#include <cstddef>

// Areas from this size on are worth huge pages.
constexpr size_t kHugePagesWorthwhile = size_t{8} << 20;

// Advises huge pages for the whole 2 MiB pages inside [bytes, bytes + count); does nothing
// for smaller areas or where the system has no such advice.
void AdviseHugePages(void* bytes, size_t count);

// Takes the whole pages inside [bytes, bytes + count) for writing now, in one system call
// instead of a fault per page; their contents stay as they are. Does nothing where the
// system has no such advice.
void PrefaultPages(void* bytes, size_t count);
