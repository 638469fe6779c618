#pragma once

#include <cstdint>

// Binds the calling thread to CPU `self`; reports a failure on stderr and carries on.
void set_affinity(int32_t self);
