// return_free_heap_pages: hands the free pages of the C heap back to the
// operating system. A part save or a merge frees tens of megabytes scattered
// through the heap (and through the arena of the second thread of a call);
// the allocator keeps such holes mapped, so without this the resident size
// of a loading process stays at its highest point for good. Called after
// those steps only: it walks every arena, a few milliseconds at most.
#pragma once

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zr {

inline void return_free_heap_pages() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace zr
