// Exhausted memory: each allocation of the matrix code failed in turn, with
// the result code checked, the outputs untouched and nothing left allocated.
// Also counts the allocations each operation makes.
//
// malloc and free are replaced here by wrappers around glibc's own, which can
// fail the n-th call while armed. Sanitizers bring their own allocator, so
// under them the wrappers are left out and the tests skip.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lanprobe.h"
#include "matrix_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LPRB_TEST_OWN_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define LPRB_TEST_OWN_MALLOC 0
#endif
#endif
#ifndef LPRB_TEST_OWN_MALLOC
#define LPRB_TEST_OWN_MALLOC 1
#endif

namespace {

struct AllocWatch {
    bool armed = false;
    int failAt = 0;  // 1-based call to fail, 0 for none
    int calls = 0;
    long live = 0;
};
AllocWatch gWatch;

}  // namespace

#if LPRB_TEST_OWN_MALLOC
extern "C" void *__libc_malloc(size_t size);
extern "C" void __libc_free(void *p);
extern "C" void *__libc_calloc(size_t n, size_t size);

extern "C" void *malloc(size_t size) noexcept {
    if (!gWatch.armed) return __libc_malloc(size);
    if (++gWatch.calls == gWatch.failAt) return nullptr;
    void *p = __libc_malloc(size);
    if (p != nullptr) ++gWatch.live;
    return p;
}

// The optimiser may turn malloc followed by a zero fill into calloc.
extern "C" void *calloc(size_t n, size_t size) noexcept {
    if (!gWatch.armed) return __libc_calloc(n, size);
    if (++gWatch.calls == gWatch.failAt) return nullptr;
    void *p = __libc_calloc(n, size);
    if (p != nullptr) ++gWatch.live;
    return p;
}

extern "C" void free(void *p) noexcept {
    if (gWatch.armed && p != nullptr) --gWatch.live;
    __libc_free(p);
}
#endif

namespace {

using lprb_test::Filled;
using lprb_test::Make;
using lprb_test::MatrixPtr;
using lprb_test::Values;

// Arms the watch for the lifetime of the object; nothing but the call under
// test may run meanwhile.
class Armed {
public:
    explicit Armed(int failAt) {
        gWatch = AllocWatch{};
        gWatch.failAt = failAt;
        gWatch.armed = true;
    }
    ~Armed() { gWatch.armed = false; }
    Armed(const Armed &) = delete;
    Armed &operator=(const Armed &) = delete;
};

class MatrixNoMemory : public testing::Test {
protected:
    void SetUp() override {
        if (!LPRB_TEST_OWN_MALLOC)
            GTEST_SKIP() << "sanitizer allocator in use; malloc not replaced";
    }
};

TEST_F(MatrixNoMemory, AllocReturnsNull) {
    MATRIX *m = nullptr;
    {
        Armed armed(1);
        m = MatrixAlloc(2, 2);
    }
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(gWatch.live, 0);
}

TEST_F(MatrixNoMemory, InversionReleasesWhatItGotAndLeavesOutputAlone) {
    MatrixPtr a = Make(3, 3, {2, -1, 0, -1, 2, -1, 0, -1, 2});
    for (int failAt : {1, 2}) {  // the work matrix, then the scratch row
        MatrixPtr b = Filled(3, 3, 7.0);
        int32_t rc = 0;
        {
            Armed armed(failAt);
            rc = MatrixInversion(a.get(), b.get());
        }
        EXPECT_EQ(rc, -3) << failAt;
        EXPECT_EQ(gWatch.live, 0) << failAt;
        EXPECT_EQ(Values(b.get()), std::vector<double>(9, 7.0)) << failAt;
    }
}

TEST_F(MatrixNoMemory, EncodeAndDecodeRefuseAndReleaseWhatTheyGot) {
    const std::string text = "exhausted memory";
    std::vector<char> enc(33, '\0');
    ASSERT_EQ(MatrixEncode(text.c_str(), enc.data()), 32);
    for (int failAt : {1, 2}) {  // first matrix, then the second
        std::vector<char> out(33, 'x');
        int32_t rcEnc = 0, rcDec = 0;
        long liveEnc = 0;
        {
            Armed armed(failAt);
            rcEnc = MatrixEncode(text.c_str(), out.data());
            liveEnc = gWatch.live;
        }
        {
            Armed armed(failAt);
            rcDec = MatrixDecode(enc.data(), out.data());
        }
        EXPECT_EQ(rcEnc, -1) << failAt;
        EXPECT_EQ(liveEnc, 0) << failAt;
        EXPECT_EQ(rcDec, -1) << failAt;
        EXPECT_EQ(gWatch.live, 0) << failAt;
        EXPECT_EQ(out, std::vector<char>(33, 'x')) << "output written, " << failAt;
    }
}

TEST_F(MatrixNoMemory, AllocationsOfEachOperation) {
    MatrixPtr a = Make(2, 2, {4, 7, 2, 6});
    MatrixPtr b = Filled(2, 2, 0);
    MatrixPtr c = Filled(2, 2, 0);
    const struct {
        const char *name;
        int calls;
        int32_t (*run)(MATRIX *, MATRIX *, MATRIX *);
    } ops[] = {
        {"Addition", 0, [](MATRIX *x, MATRIX *y, MATRIX *z) { return MatrixAddition(x, y, z); }},
        {"Subtraction", 0,
         [](MATRIX *x, MATRIX *y, MATRIX *z) { return MatrixSubtraction(x, y, z); }},
        {"Multiply", 0, [](MATRIX *x, MATRIX *y, MATRIX *z) { return MatrixMultiply(x, y, z); }},
        {"Transpose", 0, [](MATRIX *x, MATRIX *y, MATRIX *) { return MatrixTranspose(x, y); }},
        // One work matrix and one scratch row.
        {"Inversion", 2, [](MATRIX *x, MATRIX *y, MATRIX *) { return MatrixInversion(x, y); }},
    };
    for (const auto &op : ops) {
        int32_t rc = -9;
        {
            Armed armed(0);
            rc = op.run(a.get(), b.get(), c.get());
        }
        EXPECT_EQ(rc, 0) << op.name;
        EXPECT_EQ(gWatch.calls, op.calls) << op.name;
        EXPECT_EQ(gWatch.live, 0) << op.name;
    }

    // The codec: exactly two matrices per call, both released.
    std::vector<char> enc(33, '\0'), dec(16, '\0');
    int32_t rc = 0;
    {
        Armed armed(0);
        rc = MatrixEncode("two matrices", enc.data());
    }
    EXPECT_EQ(rc, 32);
    EXPECT_EQ(gWatch.calls, 2);
    EXPECT_EQ(gWatch.live, 0);
    {
        Armed armed(0);
        rc = MatrixDecode(enc.data(), dec.data());
    }
    EXPECT_EQ(rc, 12);
    EXPECT_EQ(gWatch.calls, 2);
    EXPECT_EQ(gWatch.live, 0);
}

}  // namespace
