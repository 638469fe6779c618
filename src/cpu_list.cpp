#include "cpu_list.hpp"

namespace {

// A decimal number of at most 9 digits (no sign, no space) at *text, advancing past it;
// -1 when there is none. Larger numbers name no CPU a cpu_set_t can hold anyway.
int64_t read_cpu_number(const char **text) {
    int64_t value = 0;
    int digits = 0;
    while (**text >= '0' && **text <= '9') {
        if (++digits > 9) {
            return -1;
        }
        value = value * 10 + (**text - '0');
        (*text)++;
    }
    return digits == 0 ? -1 : value;
}

bool cpu_usable(int64_t cpu, const cpu_set_t &usable) {
    return cpu < CPU_SETSIZE && CPU_ISSET(static_cast<int>(cpu), &usable);
}

} // namespace

int64_t read_cpu_list(const char *text, const cpu_set_t &usable, int32_t *cpus, int32_t capacity,
                      int64_t *bad_cpu) {
    int64_t listed = 0;
    if (*text == '\0') {
        return 0;
    }
    for (;;) {
        const int64_t low = read_cpu_number(&text);
        int64_t high = low;
        if (low >= 0 && *text == '-') {
            text++;
            high = read_cpu_number(&text);
        }
        if (low < 0 || high < low || (*text != ',' && *text != '\0')) {
            return cpu_list_malformed;
        }
        for (int64_t cpu = low; cpu <= high; cpu++) {
            if (!cpu_usable(cpu, usable)) {
                *bad_cpu = cpu;
                return cpu_list_unusable;
            }
            if (listed < capacity) {
                cpus[listed] = static_cast<int32_t>(cpu);
            }
            listed++;
        }
        if (*text == '\0') {
            return listed;
        }
        text++;
    }
}
