/*
 * Collects byte pieces by offset and joins them into one image with zero-filled gaps. The result
 * is cached, so pieces added later appear after unmerge() or a forced merge.
 */
#include "image/section.h"

#include <algorithm>

namespace corvane {

void section::add(std::size_t offset, bytes data) { items_.emplace_back(offset, std::move(data)); }

const std::optional<bytes>& section::merge(bool force) {
    if (merged_valid_ && !force) return merged_;
    auto ordered = items_;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    bytes out;
    merged_.reset();
    merged_valid_ = true;
    for (const auto& [offset, data] : ordered) {
        if (data.empty()) continue;
        // An overlap, such as offset 3 after 4 bytes, leaves an empty result cached.
        if (offset < out.size()) return merged_;
        out.resize(offset, 0);
        out.insert(out.end(), data.begin(), data.end());
    }
    merged_ = std::move(out);
    return merged_;
}

void section::unmerge() {
    merged_.reset();
    merged_valid_ = false;
}

}  // namespace corvane
