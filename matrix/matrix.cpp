// Dense matrices of doubles in one block: allocation, element-wise sums,
// product, transposition and Gauss-Jordan inversion.
//
// Every operation tests for null arguments (-1) and then for dimensions
// (-2) before it reads or writes a single element. Nothing here logs.
// The sums are evaluated in the stated order (this file is compiled with
// -ffp-contract=off, so no fused multiply-add changes the rounding).
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "lanprobe.h"
#include "matrix_internal.h"

namespace {

using lprb::matrix::Count;
using lprb::matrix::Elems;
using lprb::matrix::OwnedMatrix;

constexpr int32_t kOk = 0;
constexpr int32_t kNull = -1;
constexpr int32_t kDims = -2;
constexpr int32_t kNoMemory = -3;

// Best pivot at or below this absolute value means the matrix is singular.
constexpr double kPivotMin = 0.0001;

bool SameShape(const MATRIX *a, const MATRIX *b) noexcept {
    return a->nRows == b->nRows && a->nCols == b->nCols;
}

// Counts are above 0; a record with others has no elements to walk, and its
// counts must not reach the size arithmetic.
bool ValidCounts(const MATRIX *m) noexcept { return m->nRows > 0 && m->nCols > 0; }

// Owns a scratch block from malloc, released on every path.
class MallocBlock {
public:
    explicit MallocBlock(void *p) noexcept : p_(p) {}
    ~MallocBlock() { std::free(p_); }
    MallocBlock(const MallocBlock &) = delete;
    MallocBlock &operator=(const MallocBlock &) = delete;
    void *get() const noexcept { return p_; }

private:
    void *p_;
};

using ElementOp = double (*)(double, double);

int32_t ElementWise(const MATRIX *a, const MATRIX *b, MATRIX *c, ElementOp op) noexcept {
    if (a == nullptr || b == nullptr || c == nullptr) return kNull;
    if (!ValidCounts(a) || !SameShape(a, b) || !SameShape(a, c)) return kDims;
    // Element k of c depends only on element k of a and b, so c may be a or b.
    const double *pa = Elems(a);
    const double *pb = Elems(b);
    double *pc = Elems(c);
    const size_t n = Count(a);
    for (size_t k = 0; k < n; ++k) pc[k] = op(pa[k], pb[k]);
    return kOk;
}

}  // namespace

extern "C" {

LPRB_API MATRIX *MatrixAlloc(int32_t rows, int32_t columns) {
    if (rows <= 0 || columns <= 0) return nullptr;
    // Room for rows x columns elements plus one double for the counts; a
    // size that does not fit size_t is refused rather than wrapped.
    size_t elems = 0;
    size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(rows), static_cast<size_t>(columns), &elems) ||
        __builtin_add_overflow(elems, size_t{1}, &elems) ||
        __builtin_mul_overflow(elems, sizeof(double), &bytes))
        return nullptr;
    auto *m = static_cast<MATRIX *>(std::malloc(bytes));
    if (m == nullptr) return nullptr;
    m->nRows = rows;
    m->nCols = columns;
    return m;
}

LPRB_API void MatrixFree(MATRIX *m) { std::free(m); }

LPRB_API int32_t MatrixAddition(const MATRIX *a, const MATRIX *b, MATRIX *c) {
    return ElementWise(a, b, c, [](double x, double y) { return x + y; });
}

LPRB_API int32_t MatrixSubtraction(const MATRIX *a, const MATRIX *b, MATRIX *c) {
    return ElementWise(a, b, c, [](double x, double y) { return x - y; });
}

LPRB_API int32_t MatrixMultiply(const MATRIX *a, const MATRIX *b, MATRIX *c) {
    if (a == nullptr || b == nullptr || c == nullptr) return kNull;
    if (!ValidCounts(a) || !ValidCounts(b) || a->nCols != b->nRows || c->nRows != a->nRows ||
        c->nCols != b->nCols)
        return kDims;
    const size_t rows = static_cast<size_t>(a->nRows);
    const size_t inner = static_cast<size_t>(a->nCols);
    const size_t cols = static_cast<size_t>(b->nCols);
    const double *pa = Elems(a);
    const double *pb = Elems(b);
    double *pc = Elems(c);
    // Each sum starts from 0.0 and takes its terms in ascending k; the running
    // sum is stored after every term, so c must not share storage with a or b.
    for (size_t i = 0; i < rows; ++i) {
        for (size_t j = 0; j < cols; ++j) {
            double &out = pc[i * cols + j];
            double sum = 0.0;
            out = sum;
            for (size_t k = 0; k < inner; ++k) {
                sum += pa[i * inner + k] * pb[k * cols + j];
                out = sum;
            }
        }
    }
    return kOk;
}

LPRB_API int32_t MatrixTranspose(const MATRIX *a, MATRIX *b) {
    if (a == nullptr || b == nullptr) return kNull;
    if (!ValidCounts(a) || a->nRows != a->nCols || !SameShape(a, b)) return kDims;
    // b is written while a is read: b must be a matrix of its own.
    const size_t n = static_cast<size_t>(a->nRows);
    const double *pa = Elems(a);
    double *pb = Elems(b);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) pb[j * n + i] = pa[i * n + j];
    return kOk;
}

LPRB_API int32_t MatrixInversion(const MATRIX *a, MATRIX *b) {
    if (a == nullptr || b == nullptr) return kNull;
    if (!ValidCounts(a) || a->nRows != a->nCols || !SameShape(a, b)) return kDims;

    // The work matrix is n x 2n; 2n beyond the count type cannot be had.
    const int64_t width64 = int64_t{2} * a->nRows;
    if (width64 > INT32_MAX) return kNoMemory;
    OwnedMatrix work(MatrixAlloc(a->nRows, static_cast<int32_t>(width64)));
    if (work.get() == nullptr) return kNoMemory;
    const size_t n = static_cast<size_t>(a->nRows);
    const size_t width = 2 * n;
    MallocBlock scratchBlock(std::malloc(width * sizeof(double)));
    if (scratchBlock.get() == nullptr) return kNoMemory;
    auto *scratch = static_cast<double *>(scratchBlock.get());

    // The scratch row is 0.0 but for a 1.0 at n - 1, so the n doubles that
    // begin at n - 1 - i are row i of the identity.
    for (size_t j = 0; j < width; ++j) scratch[j] = 0.0;
    scratch[n - 1] = 1.0;

    double *w = Elems(work.get());
    const double *pa = Elems(a);
    for (size_t i = 0; i < n; ++i) {
        double *row = w + i * width;
        for (size_t j = 0; j < n; ++j) row[j] = pa[i * n + j];
        const double *unit = scratch + (n - 1 - i);
        for (size_t j = 0; j < n; ++j) row[n + j] = unit[j];
    }

    for (size_t k = 0; k < n; ++k) {
        // Partial pivoting: only a strictly larger magnitude displaces the
        // current choice, so on ties the earliest row wins.
        size_t pivotRow = k;
        double best = std::fabs(w[k * width + k]);
        for (size_t i = k + 1; i < n; ++i) {
            const double v = std::fabs(w[i * width + k]);
            if (v > best) {
                best = v;
                pivotRow = i;
            }
        }
        if (best <= kPivotMin) return kDims;  // singular; b untouched

        double *rowK = w + k * width;
        if (pivotRow != k) {
            double *rowP = w + pivotRow * width;
            for (size_t j = k; j < width; ++j) scratch[j] = rowK[j];
            for (size_t j = k; j < width; ++j) rowK[j] = rowP[j];
            for (size_t j = k; j < width; ++j) rowP[j] = scratch[j];
        }

        const double r = 1.0 / rowK[k];
        for (size_t j = k; j < width; ++j) rowK[j] *= r;

        for (size_t i = 0; i < n; ++i) {
            if (i == k) continue;
            double *row = w + i * width;
            const double f = row[k];
            if (f == 0.0) continue;
            for (size_t j = k; j < width; ++j) row[j] -= f * rowK[j];
        }
    }

    // a has been read in full into the work matrix, so b may be a.
    double *pb = Elems(b);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) pb[i * n + j] = w[i * width + n + j];
    return kOk;
}

}  // extern "C"
