/*
 * Rejects bad 64-bit subscripts by throwing before a slice or narrowed index exists.
 */
#include "core/index_checks.h"

#include <limits>
#include <stdexcept>

#include "core/messages.h"

Slice single_index(std::int64_t index, std::int64_t extent) {
    if (index < 0 || index >= extent) {
        throw std::out_of_range(message::index_out_of_range);
    }
    // The addition cannot overflow, since index is below extent; 3 gives {3, 4, 1}.
    return Slice{index, index + 1, 1};
}

std::int32_t element_index(std::int64_t index) {
    // Negative values that fit pass; no extent is checked here.
    if (index < std::numeric_limits<std::int32_t>::min() || index > std::numeric_limits<std::int32_t>::max()) {
        throw std::out_of_range(message::index_out_of_range);
    }
    return static_cast<std::int32_t>(index);
}
