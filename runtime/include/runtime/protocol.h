#pragma once
// The burn service protocol: message envelope, response templates, the per-slot
// progress record (Item), the serialiser and the error codes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.h"

namespace corvane {

// Error codes carried in `error_code` (0 = success).
namespace error_code {
inline constexpr int success = 0;
inline constexpr int control_board_failed = 1002;
inline constexpr int rf_start_failed = 1003;
inline constexpr int rf_result_failed = 1004;
inline constexpr int rf_busy_timeout = 1005;
inline constexpr int uart_chip_erase_failed = 1006;
inline constexpr int flash_write_failed = 1007;
inline constexpr int verify_failed = 1008;
inline constexpr int loader_failed = 1009;
inline constexpr int loader_no_answer = 1010;
inline constexpr int baud_switch_failed = 1011;
inline constexpr int no_power_on_answer = 1012;
inline constexpr int image_missing = 1014;
inline constexpr int request_incomplete = 1015;
inline constexpr int invalid_up_file = 1016;
inline constexpr int client_reported_failure = 1017;
inline constexpr int connection_refused = 1020;
inline constexpr int gyroscope_failed = 1021;
inline constexpr int vector_table_failed = 1109;
inline constexpr int nand_partition_failed = 1111;
inline constexpr int nand_open_failed = 1112;
inline constexpr int nand_write_failed = 1113;
inline constexpr int nand_close_failed = 1114;
// Codes of this implementation beyond the shared table.
inline constexpr int identity_failed = 1201;   // preparation yielded nothing, or no address could be allocated
inline constexpr int device_busy = 1202;       // the device is still busy with another job
inline constexpr int psm_set_failed = 1203;    // psm_set could not be carried out; file unchanged
inline constexpr int psm_get_failed = 1204;    // psm_get: the PSM library rejected the area
inline constexpr int bridge_missing = 1205;    // the engine's device bridge library could not be loaded
inline constexpr int cancelled = 1206;         // the operation was stopped on request; the device is left as it is
inline constexpr int read_back_not_saved = 1207;  // a read-back file could not be made or written; an earlier one is kept
inline constexpr int verdict_too_early = 1208;  // finish_bron: a pass for a device that has not sent its final report
inline constexpr int image_misfit = 1209;   // the image is made for another chip or truncated; burned only when forced
inline constexpr int image_too_long = 1210;  // the image is longer than the device's flash
}  // namespace error_code

// Short English meaning of an error code, for summaries ("" for unknown codes).
std::string_view error_meaning(int code);

// A fresh Item with the default values.
json make_item(int index = 0);

// Deep copy of the response template of `name` (an empty payload for unknown names).
json response_template(std::string_view name);

// The name of every response the service sends, for clients that take them all.
const std::vector<std::string>& response_names();

// A response: the template of `name` with `result` merged member by member
// into its payload (members present replace the template's; others are added).
json make_response(std::string_view name, const json& result = json::object());

// A request as a manager takes it: its name, and its payload (an empty map
// when the request has none or a payload that is not a map).
struct parsed_request {
    std::string name;
    json payload;
};

// The request in `text`, or null for a text that is not JSON (said on a
// console line) or names no request.
std::optional<parsed_request> parse_request(const std::string& text);

// A console line's bytes as `start_serial` "data" responses carry them in
// `com_raw`, beside the text in `com_data`: as the device sent them (bytes
// that are not UTF-8, white space around the line), without the line end, in
// lower-case hex.
std::string console_raw_field(std::span<const std::uint8_t> bytes);
// The bytes of the console line in a `start_serial` payload: `com_raw`
// decoded, or `com_data` when there is no well-formed `com_raw`.
std::string console_line_bytes(const json& payload);

// Merges the members of `source` into the map `target` (top level only).
void merge_members(json& target, const json& source);

// Message text: ", " between members, ": " after keys, every non-ASCII
// character escaped as \uXXXX.
std::string serialize_message(const json& message);

// The machine's hardware UUID (no spaces, no line breaks, no heading).
std::string client_identifier();

}  // namespace corvane
