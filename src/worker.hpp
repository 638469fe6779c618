#pragma once

#include <cstdint>

// Start routine of worker thread `self`, passed by value as the argument.
void *thread_func(void *arg);

// Binds the calling thread to CPU `self`; reports a failure on stderr and carries on.
void set_affinity(int32_t self);
