#pragma once
// Control requests of the USB service (plug, unplug, list): JSON over the
// service's socket, sent by the plug/unplug/list commands.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "usb/usb_device_options.h"

namespace corvane::sim {

nlohmann::ordered_json plug_request(const usb_device_options& options);
// The device options of a plug request (timing is the serving process's);
// nothing with `error` set for unknown or out-of-range values.
std::optional<usb_device_options> parse_plug_request(const nlohmann::json& request, std::string& error);

nlohmann::ordered_json unplug_request(const std::string& volume);
nlohmann::ordered_json replug_request(const std::string& volume);
nlohmann::ordered_json list_request();

// Sends a request to the simulator serving `dir`; its answer, or nothing
// with `error` set when no simulator answers.
std::optional<nlohmann::json> send_usb_control(const std::filesystem::path& dir,
                                               const nlohmann::ordered_json& request, std::string& error);

}  // namespace corvane::sim
