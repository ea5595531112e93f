// Element access for the MATRIX block layout: the two counts occupy the room
// of one double and the row-major elements follow in the same block.
#pragma once

#include <cstddef>

#include "lanprobe.h"

namespace lprb::matrix {

static_assert(sizeof(MATRIX) == sizeof(double), "the counts take the room of one double");
static_assert(offsetof(MATRIX_8X8, rgdElem) == sizeof(MATRIX), "elements follow the counts");
static_assert(sizeof(MATRIX_8X8) == 65 * sizeof(double), "8 x 8 elements plus the counts");

inline double *Elems(MATRIX *m) noexcept { return reinterpret_cast<double *>(m + 1); }
inline const double *Elems(const MATRIX *m) noexcept {
    return reinterpret_cast<const double *>(m + 1);
}

// Number of elements; only meaningful for counts above 0.
inline size_t Count(const MATRIX *m) noexcept {
    return static_cast<size_t>(m->nRows) * static_cast<size_t>(m->nCols);
}

// Owns a matrix from MatrixAlloc and releases it on every path.
class OwnedMatrix {
public:
    explicit OwnedMatrix(MATRIX *m) noexcept : m_(m) {}
    ~OwnedMatrix() { MatrixFree(m_); }
    OwnedMatrix(const OwnedMatrix &) = delete;
    OwnedMatrix &operator=(const OwnedMatrix &) = delete;
    MATRIX *get() const noexcept { return m_; }

private:
    MATRIX *m_;
};

}  // namespace lprb::matrix
