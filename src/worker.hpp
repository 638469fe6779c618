#pragma once

// Start routine of worker thread `self`, passed by value as the argument. C linkage, as a
// thread start routine has in C, and so that tools find it in the binary by its plain name.
extern "C" void *thread_func(void *arg);
