// Matrix arithmetic: allocation limits, argument and dimension checks that
// precede every element access, results of each operation, the summation
// order of the product, and the pivoting and threshold rules of inversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lanprobe.h"
#include "matrix_support.h"

// Requests too large for the allocator must come back as null, as they do
// from glibc, rather than abort the sanitized build.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using lprb_test::Elems;
using lprb_test::Filled;
using lprb_test::Make;
using lprb_test::MatrixPtr;
using lprb_test::Values;

// A matrix header with no room for elements: any element access by the
// library is an out-of-bounds access that the sanitized build reports.
MatrixPtr HeaderOnly(int32_t rows, int32_t cols) {
    auto *m = static_cast<MATRIX *>(std::malloc(sizeof(MATRIX)));
    if (m == nullptr) return MatrixPtr();
    m->nRows = rows;
    m->nCols = cols;
    return MatrixPtr(m);
}

std::vector<double> Identity(int32_t n) {
    std::vector<double> v(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0);
    for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i) * static_cast<size_t>(n + 1)] = 1.0;
    return v;
}

// ---------------------------------------------------------------- allocation

struct AllocCase {
    int32_t rows;
    int32_t cols;
    bool ok;
};

class MatrixAllocTest : public testing::TestWithParam<AllocCase> {};

TEST_P(MatrixAllocTest, CountsAboveZeroAndSizeThatFits) {
    const AllocCase c = GetParam();
    MatrixPtr m(MatrixAlloc(c.rows, c.cols));
    if (!c.ok) {
        EXPECT_EQ(m, nullptr);
        return;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->nRows, c.rows);
    EXPECT_EQ(m->nCols, c.cols);
    // Every element is writable (the sanitized build checks the block size).
    const size_t n = static_cast<size_t>(c.rows) * static_cast<size_t>(c.cols);
    for (size_t k = 0; k < n; ++k) Elems(m.get())[k] = static_cast<double>(k);
    EXPECT_EQ(Elems(m.get())[n - 1], static_cast<double>(n - 1));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MatrixAllocTest,
    testing::Values(AllocCase{0, 8, false}, AllocCase{8, -1, false}, AllocCase{0, 0, false},
                    AllocCase{-1, -1, false}, AllocCase{INT32_MIN, 1, false},
                    AllocCase{1, INT32_MIN, false},
                    // (rows x columns + 1) x 8 bytes does not fit a 64-bit size_t.
                    AllocCase{INT32_MAX, INT32_MAX, false}, AllocCase{1, 1, true},
                    AllocCase{1, 7, true}, AllocCase{5, 3, true}, AllocCase{64, 64, true}));

TEST(MatrixAlloc, ExhaustedMemoryGivesNull) {
    // 2^31 x 2^30 x 8 bytes fits size_t but no allocator can provide it.
    EXPECT_EQ(MatrixAlloc(INT32_MAX, 1 << 30), nullptr);
}

TEST(MatrixFree, NullIsIgnored) { MatrixFree(nullptr); }

// ------------------------------------------------------- argument checks

using Op3 = std::function<int32_t(MATRIX *, MATRIX *, MATRIX *)>;

struct NamedOp {
    const char *name;
    Op3 op;
};

// Every operation, as one taking three matrices (the unary ones ignore c).
const std::vector<NamedOp> &AllOps() {
    static const std::vector<NamedOp> ops = {
        {"Addition", [](MATRIX *a, MATRIX *b, MATRIX *c) { return MatrixAddition(a, b, c); }},
        {"Subtraction", [](MATRIX *a, MATRIX *b, MATRIX *c) { return MatrixSubtraction(a, b, c); }},
        {"Multiply", [](MATRIX *a, MATRIX *b, MATRIX *c) { return MatrixMultiply(a, b, c); }},
        {"Transpose", [](MATRIX *a, MATRIX *b, MATRIX *) { return MatrixTranspose(a, b); }},
        {"Inversion", [](MATRIX *a, MATRIX *b, MATRIX *) { return MatrixInversion(a, b); }},
    };
    return ops;
}

bool IsBinary(const std::string &name) {
    return name == "Addition" || name == "Subtraction" || name == "Multiply";
}

TEST(MatrixArguments, AnyNullGivesMinusOneBeforeAnythingIsRead) {
    // Valid 2 x 2 shapes for every operation, with no element storage.
    MatrixPtr a = HeaderOnly(2, 2), b = HeaderOnly(2, 2), c = HeaderOnly(2, 2);
    for (const NamedOp &op : AllOps()) {
        SCOPED_TRACE(op.name);
        const int nargs = IsBinary(op.name) ? 3 : 2;
        for (int mask = 1; mask < (1 << nargs); ++mask) {
            MATRIX *args[3] = {a.get(), b.get(), c.get()};
            for (int i = 0; i < nargs; ++i)
                if (mask & (1 << i)) args[i] = nullptr;
            EXPECT_EQ(op.op(args[0], args[1], args[2]), -1) << "null mask " << mask;
        }
    }
}

struct Shape {
    int32_t rows;
    int32_t cols;
};

struct DimCase {
    const char *op;
    Shape a;
    Shape b;
    Shape c;  // ignored for the unary operations
};

class MatrixDimensionTest : public testing::TestWithParam<DimCase> {
protected:
    Op3 OpOf(const char *name) {
        for (const NamedOp &op : AllOps())
            if (std::string(op.name) == name) return op.op;
        ADD_FAILURE() << "no operation " << name;
        return nullptr;
    }
};

TEST_P(MatrixDimensionTest, MismatchGivesMinusTwoWithoutTouchingElements) {
    const DimCase d = GetParam();
    Op3 op = OpOf(d.op);
    ASSERT_TRUE(op);
    {
        // No element storage at all: a read or write would be out of bounds.
        MatrixPtr a = HeaderOnly(d.a.rows, d.a.cols);
        MatrixPtr b = HeaderOnly(d.b.rows, d.b.cols);
        MatrixPtr c = HeaderOnly(d.c.rows, d.c.cols);
        EXPECT_EQ(op(a.get(), b.get(), c.get()), -2);
    }
    {
        // With storage: the outputs keep their contents.
        MatrixPtr a = Filled(d.a.rows, d.a.cols, 1.0);
        MatrixPtr b = Filled(d.b.rows, d.b.cols, 3.0);
        MatrixPtr c = Filled(d.c.rows, d.c.cols, 5.0);
        const std::vector<double> before = Values(c.get());
        const std::vector<double> beforeB = Values(b.get());
        EXPECT_EQ(op(a.get(), b.get(), c.get()), -2);
        EXPECT_EQ(Values(c.get()), before);
        EXPECT_EQ(Values(b.get()), beforeB);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, MatrixDimensionTest,
    testing::Values(
        DimCase{"Addition", {2, 3}, {3, 2}, {2, 3}}, DimCase{"Addition", {2, 3}, {2, 3}, {3, 2}},
        DimCase{"Addition", {2, 3}, {2, 3}, {2, 2}}, DimCase{"Addition", {2, 3}, {2, 2}, {2, 3}},
        DimCase{"Subtraction", {2, 3}, {3, 2}, {2, 3}},
        DimCase{"Subtraction", {2, 3}, {2, 3}, {2, 4}},
        // a's columns must equal b's rows; c must be a's rows by b's columns.
        DimCase{"Multiply", {2, 3}, {3, 2}, {3, 3}}, DimCase{"Multiply", {2, 3}, {2, 3}, {2, 3}},
        DimCase{"Multiply", {2, 3}, {3, 2}, {2, 3}}, DimCase{"Multiply", {2, 3}, {3, 2}, {3, 2}},
        DimCase{"Multiply", {1, 2}, {2, 3}, {1, 2}},
        // a square, b of a's size.
        DimCase{"Transpose", {2, 3}, {3, 2}, {1, 1}}, DimCase{"Transpose", {3, 3}, {2, 2}, {1, 1}},
        DimCase{"Transpose", {3, 3}, {3, 2}, {1, 1}}, DimCase{"Inversion", {2, 3}, {2, 3}, {1, 1}},
        DimCase{"Inversion", {3, 3}, {2, 2}, {1, 1}}, DimCase{"Inversion", {2, 2}, {2, 1}, {1, 1}}),
    [](const testing::TestParamInfo<DimCase> &p) {
        return std::string(p.param.op) + "_" + std::to_string(p.index);
    });

// Records whose counts are not above 0, shaped so that every other rule
// holds: the counts themselves must be refused before any size is computed
// from them (header-only records make any element access visible).
TEST(MatrixArguments, CountsNotAboveZeroGiveMinusTwo) {
    const Shape shapes[] = {
        {0, 0},         {-1, -1},       {0, 3}, {3, 0}, {-2, 3}, {3, -2}, {INT32_MIN, INT32_MIN},
        {INT32_MIN, 1}, {-1, INT32_MAX}};
    for (const NamedOp &op : AllOps()) {
        for (const Shape s : shapes) {
            SCOPED_TRACE(std::string(op.name) + " " + std::to_string(s.rows) + " x " +
                         std::to_string(s.cols));
            const bool square =
                op.name == std::string("Transpose") || op.name == std::string("Inversion");
            const bool product = op.name == std::string("Multiply");
            const int32_t bad = s.rows <= 0 ? s.rows : s.cols;  // a square one, not above 0
            const Shape sa = square ? Shape{bad, bad} : s;
            const Shape sb = product ? Shape{s.cols, s.rows} : sa;
            const Shape sc = product ? Shape{s.rows, s.rows} : sa;
            MatrixPtr a = HeaderOnly(sa.rows, sa.cols);
            MatrixPtr b = HeaderOnly(sb.rows, sb.cols);
            MatrixPtr c = HeaderOnly(sc.rows, sc.cols);
            EXPECT_EQ(op.op(a.get(), b.get(), c.get()), -2);
        }
    }
}

// ------------------------------------------------------------- operations

TEST(MatrixAddition, ElementWiseAndOutputMayBeAnOperand) {
    MatrixPtr a = Make(2, 3, {1, 2, 3, 4, 5, 6});
    MatrixPtr b = Make(2, 3, {10, 20, 30, 40, 50, 60});
    MatrixPtr c = Filled(2, 3, -1);
    ASSERT_EQ(MatrixAddition(a.get(), b.get(), c.get()), 0);
    EXPECT_EQ(Values(c.get()), (std::vector<double>{11, 22, 33, 44, 55, 66}));
    ASSERT_EQ(MatrixSubtraction(b.get(), a.get(), c.get()), 0);
    EXPECT_EQ(Values(c.get()), (std::vector<double>{9, 18, 27, 36, 45, 54}));

    ASSERT_EQ(MatrixAddition(a.get(), b.get(), a.get()), 0);  // a = a + b
    EXPECT_EQ(Values(a.get()), (std::vector<double>{11, 22, 33, 44, 55, 66}));
    ASSERT_EQ(MatrixSubtraction(a.get(), b.get(), b.get()), 0);  // b = a - b
    EXPECT_EQ(Values(b.get()), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(MatrixSubtraction(a.get(), a.get(), a.get()), 0);
    EXPECT_EQ(Values(a.get()), (std::vector<double>(6, 0.0)));
}

TEST(MatrixMultiply, TwoByThreeTimesThreeByTwo) {
    MatrixPtr a = Make(2, 3, {1, 2, 3, 4, 5, 6});
    MatrixPtr b = Make(3, 2, {7, 8, 9, 10, 11, 12});
    MatrixPtr c = Filled(2, 2, -1);
    ASSERT_EQ(MatrixMultiply(a.get(), b.get(), c.get()), 0);
    EXPECT_EQ(Values(c.get()), (std::vector<double>{58, 64, 139, 154}));
}

TEST(MatrixMultiply, RightOperandIsReadWithItsOwnRowLength) {
    MatrixPtr a = Make(1, 2, {1, 2});
    MatrixPtr b = Make(2, 3, {1, 2, 3, 4, 5, 6});
    MatrixPtr c = Filled(1, 3, -1);
    ASSERT_EQ(MatrixMultiply(a.get(), b.get(), c.get()), 0);
    EXPECT_EQ(Values(c.get()), (std::vector<double>{9, 12, 15}));
}

TEST(MatrixMultiply, SumsStartAtZeroAndTakeTermsInAscendingOrder) {
    // 1 + 1e16 rounds to 1e16, so only the ascending order gives 0; any order
    // that adds the 1 last gives 1. The second column checks -0.0 + 0.0.
    MatrixPtr a = Make(1, 3, {1.0, 1e16, -1e16});
    MatrixPtr b = Make(3, 2, {1.0, -0.0, 1.0, -0.0, 1.0, -0.0});
    MatrixPtr c = Filled(1, 2, 7.0);
    ASSERT_EQ(MatrixMultiply(a.get(), b.get(), c.get()), 0);
    EXPECT_EQ(Elems(c.get())[0], 0.0);
    // 0.0 + (1 x -0.0) is +0.0: the sum starts from +0.0, not from the first term.
    EXPECT_FALSE(std::signbit(Elems(c.get())[1]));
}

TEST(MatrixTranspose, SquareMatrix) {
    MatrixPtr a = Make(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    MatrixPtr b = Filled(3, 3, 0);
    ASSERT_EQ(MatrixTranspose(a.get(), b.get()), 0);
    EXPECT_EQ(Values(b.get()), (std::vector<double>{1, 4, 7, 2, 5, 8, 3, 6, 9}));
    MatrixPtr one = Make(1, 1, {42});
    MatrixPtr out = Filled(1, 1, 0);
    ASSERT_EQ(MatrixTranspose(one.get(), out.get()), 0);
    EXPECT_EQ(Elems(out.get())[0], 42);
}

// -------------------------------------------------------------- inversion

TEST(MatrixInversion, IdentityAndExchange) {
    for (int32_t n : {1, 2, 5}) {
        MatrixPtr a = Filled(n, n, 0);
        const std::vector<double> id = Identity(n);
        std::copy(id.begin(), id.end(), Elems(a.get()));
        MatrixPtr b = Filled(n, n, 9);
        ASSERT_EQ(MatrixInversion(a.get(), b.get()), 0);
        EXPECT_EQ(Values(b.get()), id) << n;
    }
    MatrixPtr swap = Make(2, 2, {0, 1, 1, 0});
    MatrixPtr b = Filled(2, 2, 9);
    ASSERT_EQ(MatrixInversion(swap.get(), b.get()), 0);
    EXPECT_EQ(Values(b.get()), (std::vector<double>{0, 1, 1, 0}));
}

TEST(MatrixInversion, GeneralMatrix) {
    MatrixPtr a = Make(3, 3, {2, -1, 0, -1, 2, -1, 0, -1, 2});
    MatrixPtr b = Filled(3, 3, 0);
    ASSERT_EQ(MatrixInversion(a.get(), b.get()), 0);
    const std::vector<double> expect = {0.75, 0.5, 0.25, 0.5, 1.0, 0.5, 0.25, 0.5, 0.75};
    const std::vector<double> got = Values(b.get());
    for (size_t k = 0; k < expect.size(); ++k) EXPECT_NEAR(got[k], expect[k], 1e-14) << k;
}

TEST(MatrixInversion, OutputMayBeTheInput) {
    MatrixPtr a = Make(2, 2, {4, 7, 2, 6});
    ASSERT_EQ(MatrixInversion(a.get(), a.get()), 0);
    const std::vector<double> got = Values(a.get());
    const std::vector<double> expect = {0.6, -0.7, -0.2, 0.4};
    for (size_t k = 0; k < expect.size(); ++k) EXPECT_NEAR(got[k], expect[k], 1e-14) << k;
}

struct ThresholdCase {
    const char *name;
    int32_t n;
    std::vector<double> a;
    bool invertible;
};

class MatrixThresholdTest : public testing::TestWithParam<ThresholdCase> {};

TEST_P(MatrixThresholdTest, BestPivotAtOrBelowAbsoluteLimitIsSingular) {
    const ThresholdCase &t = GetParam();
    MatrixPtr a = Filled(t.n, t.n, 0);
    std::copy(t.a.begin(), t.a.end(), Elems(a.get()));
    MatrixPtr b = Filled(t.n, t.n, 7.0);
    const int32_t rc = MatrixInversion(a.get(), b.get());
    if (!t.invertible) {
        EXPECT_EQ(rc, -2);
        EXPECT_EQ(Values(b.get()), std::vector<double>(t.a.size(), 7.0)) << "b was touched";
        return;
    }
    ASSERT_EQ(rc, 0);
    // a x b is the identity.
    MatrixPtr prod = Filled(t.n, t.n, 0);
    ASSERT_EQ(MatrixMultiply(a.get(), b.get(), prod.get()), 0);
    const std::vector<double> id = Identity(t.n);
    const std::vector<double> got = Values(prod.get());
    for (size_t k = 0; k < id.size(); ++k) EXPECT_NEAR(got[k], id[k], 1e-12) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Pivots, MatrixThresholdTest,
    testing::Values(ThresholdCase{"SecondPivotAtLimit", 2, {2, 0, 0, 0.0001}, false},
                    ThresholdCase{"NegativePivotAtLimit", 2, {2, 0, 0, -0.0001}, false},
                    ThresholdCase{"Zero", 2, {0, 0, 0, 0}, false},
                    ThresholdCase{"ZeroFirstColumn", 2, {0, 1, 0, 1}, false},
                    ThresholdCase{"RankDeficient", 3, {1, 2, 3, 2, 4, 6, 1, 0, 1}, false},
                    // Not scaled by the matrix: a small multiple of the identity is refused.
                    ThresholdCase{"SmallIdentity", 2, {1e-5, 0, 0, 1e-5}, false},
                    ThresholdCase{"OneByOneAtLimit", 1, {0.0001}, false},
                    ThresholdCase{"JustAboveLimit", 2, {2, 0, 0, 0.00011}, true},
                    ThresholdCase{"OneByOneNegativeAboveLimit", 1, {-0.00011}, true},
                    ThresholdCase{"PivotFoundBelowDiagonal", 3, {0, 0, 1, 0, 1, 0, 1, 0, 0}, true}),
    [](const testing::TestParamInfo<ThresholdCase> &p) { return p.param.name; });

TEST(MatrixInversion, ExhaustedMemoryGivesMinusThree) {
    // Headers only: the work matrix of n x 2n cannot be had, so nothing is
    // read. For n = 2^30 its width is beyond the count type; for n = 2^29 the
    // allocator refuses the 2^62-byte block.
    for (int32_t n : {1 << 30, 1 << 29}) {
        MatrixPtr a = HeaderOnly(n, n);
        EXPECT_EQ(MatrixInversion(a.get(), a.get()), -3) << n;
    }
}

// The inversion steps written out plainly, with the tie rule as a choice,
// to tell which row the library took as pivot: the results of the two
// choices differ in their last bits for most matrices.
std::vector<double> ReferenceInverse(std::vector<double> a, size_t n, bool latestWinsTies) {
    const size_t w = 2 * n;
    std::vector<double> m(n * w, 0.0);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) m[i * w + j] = a[i * n + j];
        m[i * w + n + i] = 1.0;
    }
    for (size_t k = 0; k < n; ++k) {
        size_t p = k;
        for (size_t i = k + 1; i < n; ++i) {
            const double v = std::fabs(m[i * w + k]), best = std::fabs(m[p * w + k]);
            if (v > best || (latestWinsTies && v == best)) p = i;
        }
        for (size_t j = k; j < w; ++j) std::swap(m[k * w + j], m[p * w + j]);
        const double r = 1.0 / m[k * w + k];
        for (size_t j = k; j < w; ++j) m[k * w + j] *= r;
        for (size_t i = 0; i < n; ++i) {
            const double f = m[i * w + k];
            if (i == k || f == 0.0) continue;
            for (size_t j = k; j < w; ++j) m[i * w + j] -= f * m[k * w + j];
        }
    }
    std::vector<double> out(n * n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) out[i * n + j] = m[i * w + n + j];
    return out;
}

struct TieCase {
    const char *name;
    size_t first;   // rows sharing the largest magnitude of column 0
    size_t second;  // (first < second)
};

class MatrixPivotTieTest : public testing::TestWithParam<TieCase> {};

TEST_P(MatrixPivotTieTest, EarliestRowWins) {
    const TieCase t = GetParam();
    constexpr size_t n = 3;
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> small(-1.0, 1.0);
    int distinguishing = 0;
    for (int attempt = 0; attempt < 2000 && distinguishing < 20; ++attempt) {
        std::vector<double> a(n * n);
        for (double &v : a) v = small(rng);
        for (size_t i = 0; i < n; ++i) a[i * n] = small(rng) * 0.5;  // below the tie
        a[t.first * n] = 3.0;
        a[t.second * n] = -3.0;  // same magnitude, other sign
        const std::vector<double> earliest = ReferenceInverse(a, n, false);
        const std::vector<double> latest = ReferenceInverse(a, n, true);
        if (earliest == latest) continue;
        ++distinguishing;
        MatrixPtr m = Filled(n, n, 0);
        std::copy(a.begin(), a.end(), Elems(m.get()));
        MatrixPtr b = Filled(n, n, 0);
        ASSERT_EQ(MatrixInversion(m.get(), b.get()), 0);
        EXPECT_EQ(Values(b.get()), earliest) << "attempt " << attempt;
    }
    EXPECT_EQ(distinguishing, 20) << "too few matrices where the tie rule shows";
}

INSTANTIATE_TEST_SUITE_P(Ties, MatrixPivotTieTest,
                         testing::Values(TieCase{"BelowDiagonal", 1, 2},
                                         TieCase{"WithDiagonalRow", 0, 2},
                                         TieCase{"WithDiagonalAndNext", 0, 1}),
                         [](const testing::TestParamInfo<TieCase> &p) { return p.param.name; });

}  // namespace
