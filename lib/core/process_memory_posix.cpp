#include <malloc.h>

#include "core/process_memory.h"

namespace orvel {

// glibc gives busy threads arenas of their own; one arena is enough here.
void use_one_shared_heap() { (void)mallopt(M_ARENA_MAX, 1); }

}  // namespace orvel
