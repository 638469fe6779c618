#include "detail_state.hpp"

// Static storage: every count starts at zero, so a worker's loop only adds.
detail_state detail;
