/*
 * Builds, checks and carries the JSON requests that control the simulated USB devices. The command
 * side builds a request and passes it to send_usb_control, which uses one connection for one
 * request frame and one reply frame. parse_plug_request is the reverse of plug_request, so the key
 * names and value texts in the two must stay in step. Failures come back as an empty optional with
 * a message in the error argument.
 */
#include "usb/usb_control.h"

#include "dravis_wire/frame.h"
#include "dravis_wire/socket.h"

namespace corvane::sim {
namespace {

// An absent key succeeds and leaves `out` alone, so the caller's default stands. Negative numbers,
// fractions and strings are refused.
bool read_count(const nlohmann::json& request, const char* key, std::uint32_t& out, std::string& error) {
    const auto found = request.find(key);
    if (found == request.end()) {
        return true;
    }
    // Compared as 64 bits before narrowing: 4294967296 is refused here instead of becoming 0.
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() > UINT32_MAX) {
        error = std::string(key) + " must be a count";
        return false;
    }
    out = found->get<std::uint32_t>();
    return true;
}

// A value that is not a string is treated like an absent key and gives the fallback.
std::string read_text(const nlohmann::json& request, const char* key, const char* fallback) {
    const auto found = request.find(key);
    return found != request.end() && found->is_string() ? found->get<std::string>() : fallback;
}

}  // namespace

nlohmann::ordered_json plug_request(const usb_device_options& options) {
    nlohmann::ordered_json request = {{"op", "plug"},
                                      {"chip", chip_text(options.chip)},
                                      {"flash_kb", options.flash_kb},
                                      {"rf", rf_text(options.rf)},
                                      {"fail_erase", options.faults.fail_erase},
                                      {"fail_write", options.faults.fail_write},
                                      {"bad_crc", options.faults.bad_crc}};
    // Left out when unset, because the parser refuses an explicit 0.
    if (options.faults.unplug_after) {
        request["unplug_after"] = *options.faults.unplug_after;
    }
    return request;
}

std::optional<usb_device_options> parse_plug_request(const nlohmann::json& request, std::string& error) {
    usb_device_options options;
    const auto chip = parse_chip(read_text(request, "chip", "tz4101"));
    const auto rf = parse_rf(read_text(request, "rf", "ok"));
    if (!chip) {
        error = "chip must be tz4101, tz4106 or none";
        return std::nullopt;
    }
    if (!rf) {
        error = "rf must be ok, fail or busy";
        return std::nullopt;
    }
    options.chip = *chip;
    options.rf = *rf;
    // The chain stops at the first bad count, so `error` names that key.
    if (!read_count(request, "flash_kb", options.flash_kb, error) ||
        !read_count(request, "fail_erase", options.faults.fail_erase, error) ||
        !read_count(request, "fail_write", options.faults.fail_write, error) ||
        !read_count(request, "bad_crc", options.faults.bad_crc, error)) {
        return std::nullopt;
    }
    if (!valid_flash_kb(options.flash_kb)) {
        error = "flash_kb must be a power of two from 64 to 4096";
        return std::nullopt;
    }
    if (request.contains("unplug_after")) {
        std::uint32_t after = 0;
        // Replaces the message of read_count, so 0 and a malformed value give the same error.
        if (!read_count(request, "unplug_after", after, error) || after == 0) {
            error = "unplug_after must be at least 1";
            return std::nullopt;
        }
        options.faults.unplug_after = after;
    }
    return options;
}

nlohmann::ordered_json unplug_request(const std::string& volume) { return {{"op", "unplug"}, {"volume", volume}}; }

nlohmann::ordered_json replug_request(const std::string& volume) { return {{"op", "replug"}, {"volume", volume}}; }

nlohmann::ordered_json list_request() { return {{"op", "list"}}; }

// A refusal by the simulator is still a returned reply; the caller has to look at its "ok" field.
std::optional<nlohmann::json> send_usb_control(const std::filesystem::path& dir,
                                               const nlohmann::ordered_json& request, std::string& error) {
    sim_wire::unique_fd fd = sim_wire::connect_local(sim_wire::usb_socket_path(dir), error);
    if (!fd.valid()) {
        error = "no simulator serves " + dir.string() + " (" + error + ")";
        return std::nullopt;
    }
    if (!sim_wire::write_frame(fd.get(), sim_wire::frame_kind::control, request.dump())) {
        error = "the simulator closed the connection";
        return std::nullopt;
    }
    const auto answer = sim_wire::read_frame(fd.get());
    // Covers both a connection that ended without a frame and a frame of another kind.
    if (!answer || answer->kind != sim_wire::frame_kind::control_reply) {
        error = "the simulator gave no answer";
        return std::nullopt;
    }
    // With exceptions off, malformed text gives a discarded value, which is not an object, so the
    // check below catches it too.
    auto reply = nlohmann::json::parse(answer->text(), nullptr, false);
    if (!reply.is_object()) {
        error = "the simulator's answer is not a JSON object";
        return std::nullopt;
    }
    return reply;
}

}  // namespace corvane::sim
