#pragma once
// Header builder: places byte strings at fixed offsets and joins them with zero fill.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "image/bytes.h"

namespace corvane {

class section {
public:
    // Adds `data` at `offset`. A result merged before stays cached until a
    // forced merge or `unmerge`, so callers that add later items force the merge.
    void add(std::size_t offset, bytes data);

    // Items in offset order, each preceded by zero bytes up to its offset; items
    // without bytes are skipped. Null when an item starts below the length built
    // so far (items overlap).
    const std::optional<bytes>& merge(bool force = false);

    // Drops the cached result.
    void unmerge();

private:
    std::vector<std::pair<std::size_t, bytes>> items_;
    std::optional<bytes> merged_;
    bool merged_valid_ = false;
};

}  // namespace corvane
