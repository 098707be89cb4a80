#pragma once

namespace orvel {

// Sets up the process's allocator for a small footprint; called once, before
// any thread starts. The program's few threads allocate little and seldom,
// so one shared heap serves them as fast as a heap per thread, without the
// pages each extra heap keeps after its thread is done.
void use_one_shared_heap();

}  // namespace orvel
