// Test helpers for matrices: owned allocation, filling, reading back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

#include "lanprobe.h"

namespace lprb_test {

struct MatrixDeleter {
    void operator()(MATRIX *m) const { MatrixFree(m); }
};
using MatrixPtr = std::unique_ptr<MATRIX, MatrixDeleter>;

inline double *Elems(MATRIX *m) { return LPRB_MATRIX_ELEMS(m); }
inline const double *Elems(const MATRIX *m) { return LPRB_MATRIX_CELEMS(m); }

// A matrix of the given shape with its elements taken row by row from
// `values` (which must hold rows x columns of them), or all `fill`.
inline MatrixPtr Make(int32_t rows, int32_t cols, std::initializer_list<double> values) {
    MatrixPtr m(MatrixAlloc(rows, cols));
    if (!m) ADD_FAILURE() << "MatrixAlloc(" << rows << ", " << cols << ") failed";
    if (!m) return m;
    const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    EXPECT_EQ(values.size(), n);
    size_t k = 0;
    for (double v : values) {
        if (k < n) Elems(m.get())[k++] = v;
    }
    return m;
}

inline MatrixPtr Filled(int32_t rows, int32_t cols, double fill) {
    MatrixPtr m(MatrixAlloc(rows, cols));
    if (!m) ADD_FAILURE() << "MatrixAlloc(" << rows << ", " << cols << ") failed";
    if (!m) return m;
    const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    for (size_t k = 0; k < n; ++k) Elems(m.get())[k] = fill;
    return m;
}

inline std::vector<double> Values(const MATRIX *m) {
    const size_t n = static_cast<size_t>(m->nRows) * static_cast<size_t>(m->nCols);
    return std::vector<double>(Elems(m), Elems(m) + n);
}

}  // namespace lprb_test
