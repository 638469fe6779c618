// The benchmark executables under test: one per lock kind, given by the build as a
// ':'-separated list, and plain contend, for what every kind shares.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> contend_executables() {
    std::vector<std::string> paths;
    std::string all = CONTEND_EXECUTABLES;
    std::string::size_type start = 0;
    while (start <= all.size()) {
        auto end = all.find(':', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        if (end > start) {
            paths.push_back(all.substr(start, end - start));
        }
        start = end + 1;
    }
    return paths;
}

inline std::string contend_default() {
    return CONTEND_DEFAULT;
}

// "contend_pi" for ".../contend-pi": readable test names.
inline std::string executable_name(const std::string &path) {
    std::string name = path.substr(path.rfind('/') + 1);
    for (auto &c : name) {
        if (c == '-') {
            c = '_';
        }
    }
    return name;
}
