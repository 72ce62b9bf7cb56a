#pragma once
// DIR/registry.json: what a running corvane-sim offers, one section per
// service ("usb", and the console and fixture services beside it), plus the
// serving process id. Rewritten whole and atomically on every change.

#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::sim {

class sim_registry {
public:
    explicit sim_registry(std::filesystem::path dir);

    // Replaces one service's section; false when the file cannot be written.
    bool publish(const std::string& section, nlohmann::ordered_json value);

    static std::filesystem::path file(const std::filesystem::path& dir);
    // The registry of a folder; null when missing or unreadable.
    static nlohmann::ordered_json read(const std::filesystem::path& dir);

private:
    const std::filesystem::path dir_;
    std::mutex mutex_;
    nlohmann::ordered_json content_;
};

}  // namespace corvane::sim
