#include "run_state.hpp"

// Static storage: all zero before main() writes anything, so nsec[0] reads 0 when no
// worker ran.
run_state state;
