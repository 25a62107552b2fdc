#include "core/machinery/matrix_storage.h"

#include <algorithm>
#include <cstdint>

#include "core/machinery/huge_pages.h"
#include "core/machinery/matrix_cache.h"
#include "core/machinery/parallel_ranges.h"

namespace {

// Rows are written in strips as tall as one cache line of a source column,
// so that each line read is used whole while it is still in the cache.
constexpr Eigen::Index strip_rows = 8;

void copy_strips_from_column_major(const double* values, RowMajorMatrix& m, std::int64_t first_strip,
                                   std::int64_t end_strip) {
    const Eigen::Index rows = m.rows();
    for (std::int64_t strip = first_strip; strip < end_strip; ++strip) {
        const Eigen::Index top = strip * strip_rows;
        const Eigen::Index height = std::min(strip_rows, rows - top);
        for (Eigen::Index c = 0; c < m.cols(); ++c) {
            const double* column = values + c * rows + top;
            for (Eigen::Index r = 0; r < height; ++r) {
                m(top + r, c) = column[r];
            }
        }
    }
}

}  // namespace

RowMajorMatrix unwritten_matrix(Eigen::Index rows, Eigen::Index cols) {
    RowMajorMatrix m;
    Eigen::Index size = 0;
    // An overflowing size is left to Eigen, which refuses it with std::bad_alloc.
    if (!__builtin_mul_overflow(rows, cols, &size) && take_cached_matrix(size, m)) {
        m.resize(rows, cols);  // same number of elements: Eigen keeps the block
        return m;
    }
    try {
        m.resize(rows, cols);
    } catch (const std::bad_alloc&) {
        // The cache's idle blocks may be what the allocation lacks.
        release_cached_matrices();
        m.resize(rows, cols);
    }
    advise_huge_pages(m.data(), m.size());
    return m;
}

RowMajorMatrix zero_matrix(Eigen::Index rows, Eigen::Index cols) {
    RowMajorMatrix m = unwritten_matrix(rows, cols);
    for_each_range(m.size(), [&m](std::int64_t begin, std::int64_t end) {
        Eigen::Map<Eigen::ArrayXd>(m.data() + begin, end - begin).setZero();
    });
    return m;
}

RowMajorMatrix copied_matrix(const double* values, Eigen::Index rows, Eigen::Index cols) {
    RowMajorMatrix m = unwritten_matrix(rows, cols);
    for_each_range(m.size(), [&m, values](std::int64_t begin, std::int64_t end) {
        std::copy(values + begin, values + end, m.data() + begin);
    });
    return m;
}

RowMajorMatrix copied_matrix_from_column_major(const double* values, Eigen::Index rows, Eigen::Index cols) {
    RowMajorMatrix m = unwritten_matrix(rows, cols);
    const std::int64_t strips = (rows + strip_rows - 1) / strip_rows;
    auto copy = [values, &m](std::int64_t begin, std::int64_t end) {
        copy_strips_from_column_major(values, m, begin, end);
    };
    if (m.size() < parallel_elementwise_threshold) {
        copy(0, strips);
    } else {
        for_each_part(strips, copy);
    }
    return m;
}
