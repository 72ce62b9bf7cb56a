// Burn-protocol request texts into the factory burn manager, in process and
// without a fixture (the data directory and the simulator folder are empty
// folders of the harness, so no serial port is listed and no device answers).
// Every answer is a JSON object naming its response; the requests that are
// answered directly are answered, with the payload their rules give:
// `finish_bron` 0 for a pass and 1017 otherwise, `set_config` with an image
// address 1014 (no address can be fetched here), `get_version` the version. A
// `set_config` with a value that does not fit its setting is refused with 1015
// and leaves every setting as it was.
//
// Image addresses stay on this computer: every address the manager would
// fetch is pointed at a closed port of 127.0.0.1 (the fetch fails at once).
// A request that names a serial port of the machine is refused.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "burn_service/factory_burn_manager.h"
#include "burn_service/image_fetch.h"
#include "corvane/port_listing.h"
#include "fuzz_scratch.h"
#include "runtime/json.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

std::set<std::string> system_port_descriptions;
std::mutex sent_mutex;
std::vector<std::string> sent;
std::unique_ptr<factory::burn_manager> manager;

// False when a text of the request names a serial port of this machine.
bool harmless(const json& value) {
    if (value.is_string()) return !system_port_descriptions.count(value.get<std::string>());
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            if (system_port_descriptions.count(it.key()) || !harmless(it.value())) return false;
    }
    if (value.is_array()) {
        for (const auto& element : value)
            if (!harmless(element)) return false;
    }
    return true;
}

std::vector<json> take_answers() {
    std::vector<std::string> texts;
    {
        std::lock_guard lock(sent_mutex);
        texts.swap(sent);
    }
    std::vector<json> answers;
    for (const auto& text : texts) {
        json answer = json::parse(text, nullptr, false);
        if (!answer.is_object() || !answer.contains("response") ||
            !answer["response"].is_string() || !answer.contains("payload") ||
            !answer["payload"].is_object())
            std::abort();
        // A `get_config` payload is the settings map itself; every other one carries its error code.
        if (answer["response"] != "get_config" && !answer["payload"].contains("error_code")) std::abort();
        answers.push_back(std::move(answer));
    }
    return answers;
}

// The direct answer named `name` (the event thread may add others meanwhile).
const json& direct_answer(const std::vector<json>& answers, const std::string& name) {
    for (const auto& answer : answers)
        if (answer["response"] == name) return answer["payload"];
    std::abort();
}

// The settings as a get_config answers them.
json settings() {
    manager->request(R"({"request": "get_config"})");
    const auto answers = take_answers();
    return direct_answer(answers, "get_config");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const fs::path& scratch = fuzz::scratch_folder("fuzz_factory_manager");
    fs::create_directories(scratch / "home");
    fs::create_directories(scratch / "sim");
    ::setenv("CORVANE_HOME", (scratch / "home").c_str(), 1);
    ::setenv("CORVANE_SIM", (scratch / "sim").c_str(), 1);
    for (const auto& port : list_system_ports()) system_port_descriptions.insert(port.description);
    manager = std::make_unique<factory::burn_manager>(
        [](const std::string& text) {
            std::lock_guard lock(sent_mutex);
            sent.push_back(text);
        },
        [](const std::string&) {}, "0.0.0-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    json request = json::parse(text, nullptr, false);
    if (request.is_discarded()) {
        manager->request(text);  // dropped as it is
        take_answers();
        return 0;
    }
    if (!harmless(request)) return -1;
    const json name = dict_read(request, {"request"});
    json payload = dict_read(request, {"payload"});
    if (!payload.is_object()) payload = json::object();
    // An address to fetch goes to a closed local port, percent-encoded as a client may send it.
    bool fetches = false;
    if (request.is_object() && request.contains("payload") && request["payload"].is_object() &&
        request["payload"].contains("bron_up_file_url") &&
        !request["payload"]["bron_up_file_url"].is_null()) {
        json& url = request["payload"]["bron_up_file_url"];
        const std::string address = percent_decode(url.is_string() ? url.get<std::string>() : "");
        if (is_fetchable_address(address))
            url = "http://127.0.0.1:1/" + percent_encode_path(address);
        fetches = !address.empty();
    }
    take_answers();
    const bool sets = name == "set_config";
    const json settings_before = sets ? settings() : json();
    manager->request(request.dump());
    const auto answers = take_answers();
    if (!name.is_string()) return 0;
    const std::string& asked = name.get_ref<const std::string&>();
    if (asked == "get_config" || asked == "com_polling" || asked == "slot_polling") {
        direct_answer(answers, asked);
    } else if (asked == "get_version") {
        if (direct_answer(answers, asked)["version"] != "0.0.0-fuzz") std::abort();
    } else if (asked == "set_config") {
        const json& answer = direct_answer(answers, asked);
        if (answer["error_code"] == error_code::request_incomplete) {
            if (settings() != settings_before) std::abort();  // a refusal stores nothing
        } else if (fetches && answer["error_code"] != error_code::image_missing) {
            std::abort();
        } else if (!fetches && answer["error_code"] != 0) {
            std::abort();
        }
    } else if (asked == "finish_bron") {
        const json& answer = direct_answer(answers, asked);
        const bool pass = dict_read(payload, {"is_success"}) == json(true);
        if (answer["error_code"] != (pass ? 0 : error_code::client_reported_failure) ||
            answer["is_success"] != pass)
            std::abort();
    }
    return 0;
}
