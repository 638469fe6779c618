// Every skipped GoogleTest test, with its reason, is appended to the file named by
// CONTEND_SKIP_LOG, so that the test command's closing summary lists it beside the skips
// of the script tests (ctest itself shows only that a test was skipped, not why).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class SkipLog : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &info) override {
        const char *path = std::getenv("CONTEND_SKIP_LOG");
        const ::testing::TestResult *result = info.result();
        if (path == nullptr || result == nullptr || !result->Skipped()) {
            return;
        }
        std::string why;
        for (int i = 0; i < result->total_part_count(); ++i) {
            const auto &part = result->GetTestPartResult(i);
            if (part.skipped() && part.message() != nullptr) {
                why += part.message();
            }
        }
        if (FILE *f = std::fopen(path, "a")) {
            std::fprintf(f, "%s.%s: %s\n", info.test_suite_name(), info.name(), why.c_str());
            std::fclose(f);
        }
    }
};

// Registered before main runs: gtest_main's main then runs the tests with it.
const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipLog);
    return true;
}();

} // namespace
