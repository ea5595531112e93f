// Skips that say why, and that fail in CI.
//
// A test whose checks cannot run on this machine (the kernel refuses
// namespaces or veths, a tool or a fetched file is missing) skips with its
// reason. Under CI=true the machine is set up to have all of it, so the
// same skip is a fatal failure: a CI run never passes with checks that did
// not run. Use it as GTEST_SKIP is used:
//
//     if (!found) LPRB_SKIP() << "nmcli not unpacked in " << dir;
//
// Skips that belong to the build and not to the machine (a sanitizer
// owning malloc) stay plain GTEST_SKIP.
#pragma once

#include <gtest/gtest.h>

namespace lprb_test {

// True when the environment holds CI=true.
bool SkipsFail();

// The result type and heading of an environment skip on this machine.
::testing::TestPartResult::Type SkipType();
const char *SkipHeading();

}  // namespace lprb_test

#define LPRB_SKIP()                                                                       \
    return ::testing::internal::AssertHelper(::lprb_test::SkipType(), __FILE__, __LINE__, \
                                             ::lprb_test::SkipHeading()) = ::testing::Message()
