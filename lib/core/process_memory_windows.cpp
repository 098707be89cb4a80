#include "core/process_memory.h"

namespace orvel {

// The process heap of Windows is already one heap shared by all threads.
void use_one_shared_heap() {}

}  // namespace orvel
