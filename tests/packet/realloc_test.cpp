// The writer's resize failing: this executable replaces realloc for the whole
// process, so it is kept apart from the other tests. Under AddressSanitizer,
// which owns the allocator, the replacement is left out and the test skips.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "lanprobe.h"
#include "log_capture.h"
#include "packet_test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define LPRB_TEST_NO_REALLOC_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LPRB_TEST_NO_REALLOC_HOOK 1
#endif
#endif

#ifndef LPRB_TEST_NO_REALLOC_HOOK
namespace {
bool g_failRealloc = false;
int g_reallocCalls = 0;
}  // namespace

extern "C" void *__libc_realloc(void *p, std::size_t n);
extern "C" void *realloc(void *p, std::size_t n) {
    if (g_failRealloc) {
        ++g_reallocCalls;
        return nullptr;
    }
    return __libc_realloc(p, n);
}
#endif

namespace {

TEST(PacketWriteRealloc, FailedResizeLeavesBufferAndSize) {
#ifdef LPRB_TEST_NO_REALLOC_HOOK
    GTEST_SKIP() << "realloc cannot be replaced under AddressSanitizer";
#else
    auto rec = lprb_test::NewRecord();
    lprb_test::Send s(rec.get());
    s.Ids({0x01, 0xa4});
    lprb_test::OutBuffer out(4);
    unsigned char *before = out.data();
    lprb_test::LogCapture cap;
    g_failRealloc = true;
    const int32_t n = LPRBPacketWrite(cap.log(), out.pp(), out.pcb(), &s.send);
    g_failRealloc = false;
    EXPECT_EQ(n, 0);
    EXPECT_EQ(g_reallocCalls, 1);
    EXPECT_EQ(out.data(), before);
    EXPECT_EQ(out.size(), 4);
    EXPECT_EQ(out.bytes(4), lprb_test::Bytes(4, 0xee));
    const auto texts = cap.texts(LPRB_LOG_ERR);
    ASSERT_EQ(texts.size(), 1u) << cap.dump();
    EXPECT_TRUE(texts[0].starts_with("packet:"));
    EXPECT_TRUE(texts[0].ends_with(" Reallocate memory failed!\n")) << texts[0];

    // The same call succeeds once realloc does.
    EXPECT_EQ(LPRBPacketWrite(cap.log(), out.pp(), out.pcb(), &s.send), 20);
    EXPECT_EQ(out.size(), 20);
#endif
}

}  // namespace
