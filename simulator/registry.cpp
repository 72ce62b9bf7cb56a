/*
 * Keeps one JSON document in memory, starting with the process id, and writes it out whole through
 * a temporary file and a rename each time a section is published. A file left by an earlier run is
 * replaced, not merged.
 */
#include "registry.h"

#include <unistd.h>

#include <fstream>

namespace corvane::sim {

sim_registry::sim_registry(std::filesystem::path dir) : dir_(std::move(dir)) {
    content_ = {{"pid", static_cast<long>(::getpid())}};
}

std::filesystem::path sim_registry::file(const std::filesystem::path& dir) { return dir / "registry.json"; }

bool sim_registry::publish(const std::string& section, nlohmann::ordered_json value) {
    // Held through the rename as well, since concurrent calls would share the same .tmp path.
    const std::lock_guard lock(mutex_);
    content_[section] = std::move(value);
    // Readers in other processes see the old or the new file, never half of one.
    const auto target = file(dir_);
    const auto temporary = std::filesystem::path(target.string() + ".tmp");
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << content_.dump(2) << '\n';
        // Write errors surface here, before the rename, so a failed write leaves the old file in
        // place.
        if (!out.flush()) {
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, target, ec);
    return !ec;
}

nlohmann::ordered_json sim_registry::read(const std::filesystem::path& dir) {
    std::ifstream in(file(dir));
    if (!in) {
        return nullptr;
    }
    auto content = nlohmann::ordered_json::parse(in, nullptr, false);
    return content.is_discarded() ? nlohmann::ordered_json(nullptr) : content;
}

}  // namespace corvane::sim
