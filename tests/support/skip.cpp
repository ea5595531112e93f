// Skips that fail in CI: see skip.h.
#include "skip.h"

#include <cstdlib>
#include <cstring>

namespace lprb_test {

bool SkipsFail() {
    const char *ci = std::getenv("CI");
    // The match is exact: CI=1 or CI=TRUE does not count as CI. An unset variable is ruled out
    // first, because strcmp needs a string.
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

::testing::TestPartResult::Type SkipType() {
    return SkipsFail() ? ::testing::TestPartResult::kFatalFailure
                       : ::testing::TestPartResult::kSkip;
}

const char *SkipHeading() {
    return SkipsFail() ? "Skipped, and CI=true makes every skip of this kind a failure" : "";
}

}  // namespace lprb_test
