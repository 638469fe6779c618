#pragma once

#include <cstdint>

// Start routine of worker thread `self`, passed by value as the argument. C linkage, as a
// thread start routine has in C, and so that tools find it in the binary by its plain name.
extern "C" void *thread_func(void *arg);

// Binds the calling thread to CPU `self`; reports a failure on stderr and carries on.
void set_affinity(int32_t self);
