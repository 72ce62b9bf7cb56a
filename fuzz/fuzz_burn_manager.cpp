// Burn-protocol request texts into the developer burn manager, in process and
// without devices (the device bridge talks to an empty simulator folder, no
// serial port matches). Every answer is a JSON object naming its response;
// a psm_set that answers success has put every asked variable, with its
// value, into the image (psm_get reads them back).
//
// Paths in requests may only name files in the harness's own folder: a
// request whose texts hold a "/" (also percent-encoded) is refused, and the
// file names of "up_file_url" and "bron_up_file_url" are placed in that
// folder, where "image.up" is a valid image (restored for every input).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "burn_service/burn_manager.h"
#include "corvane/port_listing.h"
#include "fuzz_scratch.h"
#include "image/bytes.h"
#include "image/flash_layout.h"
#include "image/psm_dll.h"
#include "image/up_file.h"
#include "platform/shared_library.h"
#include "runtime/json.h"
#include "runtime/layout.h"
#include "runtime/utility.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

fs::path files;
bytes pristine_image;
std::set<std::string> system_port_descriptions;

std::mutex sent_mutex;
std::vector<std::string> sent;

std::unique_ptr<burn_manager> manager;

// A small image: boot header, partition table, and an 8 KB PSM area holding two variables.
bytes make_image() {
    constexpr std::uint32_t table_address = 0x1000, psm_address = 0x4000, psm_size = 0x2000;
    bytes flash(psm_address + psm_size, 0xFF);
    std::copy_n("QZWD", 4, flash.begin());
    write_le(flash, 32, table_address, 3);
    write_le(flash, table_address, 1, 4);
    partition_entry psm;
    std::copy_n("PSMP", 4, psm.tag.begin());
    psm.address = psm_address;
    psm.length = psm_size;
    psm.capacity = psm_size / sector_size;
    const auto entry = encode_partition_entry(psm);
    std::copy(entry.begin(), entry.end(), flash.begin() + table_address + partition_table_head_size);
    flash.resize(up_file_min_size - up_header_size, 0xFF);
    auto header = make_up_header(flash);
    if (!header) std::abort();
    bytes up = *header;
    up.insert(up.end(), flash.begin(), flash.end());
    auto bridge = psm_dll::create(0, up, {});
    if (!bridge || !bridge->set_vars({{bytes{'b', 't'}, bytes{1, 2, 3}}, {bytes{'n', 'a', 'm', 'e'}, bytes{'x'}}}))
        std::abort();
    auto rebuilt = bridge->get_up_file_data();
    if (!rebuilt || !is_up_file(*rebuilt)) std::abort();
    return *rebuilt;
}

void write_file(const fs::path& path, const bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    if (!out) std::abort();
}

// False when a text of the request could name a path outside the folder or a serial port.
bool harmless(const json& value) {
    const auto text_ok = [](const std::string& text) {
        return percent_decode(text).find('/') == std::string::npos && !system_port_descriptions.count(text);
    };
    if (value.is_string()) return text_ok(value.get<std::string>());
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            if (!text_ok(it.key()) || !harmless(it.value())) return false;
    }
    if (value.is_array()) {
        for (const auto& element : value)
            if (!harmless(element)) return false;
    }
    return true;
}

void place_in_folder(json& payload, const char* key) {
    if (!payload.is_object() || !payload.contains(key) || !payload[key].is_string()) return;
    const std::string name = percent_decode(payload[key].get<std::string>());
    if (!name.empty()) payload[key] = percent_encode_path((files / name).string());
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
        if (!answer.is_object() || !answer.contains("response") || !answer["response"].is_string() ||
            !answer.contains("payload"))
            std::abort();
        answers.push_back(std::move(answer));
    }
    return answers;
}

const json* last_answer(const std::vector<json>& answers, const std::string& name) {
    for (auto it = answers.rbegin(); it != answers.rend(); ++it)
        if ((*it)["response"] == name) return &*it;
    return nullptr;
}

// After a psm_set answered with success: every asked variable reads back with its value.
void check_psm_set(const json& request) {
    const json& payload = request["payload"];
    manager->request(json{{"request", "psm_get"}, {"payload", {{"up_file_url", payload["up_file_url"]}}}}.dump());
    const auto answers = take_answers();
    const json* got = last_answer(answers, "psm_get");
    if (!got || (*got)["payload"]["error_code"] != 0) std::abort();
    const json& keys = (*got)["payload"]["keys"];
    for (auto it = payload["keys"].begin(); it != payload["keys"].end(); ++it) {
        const auto value = parse_hex(it.value().get<std::string>());
        if (!value || !keys.contains(it.key()) || keys[it.key()] != to_lower_hex(*value)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const fs::path& scratch = fuzz::scratch_folder("fuzz_burn_manager");
    files = scratch / "files";
    fs::create_directories(files);
    fs::create_directories(scratch / "home");
    fs::create_directories(scratch / "sim");
    // The data directory and the simulator folder are read when first needed.
    ::setenv("CORVANE_HOME", (scratch / "home").c_str(), 1);
    ::setenv("CORVANE_SIM", (scratch / "sim").c_str(), 1);
    // The bridges load brindle and quorn per call; one reference each for the
    // whole run keeps their instrumented counters mapped.
    static const platform::shared_library brindle(layout::BRINDLE_DLL_PATH_NAME());
    static const platform::shared_library quorn(layout::QUORN_DLL_PATH_NAME());
    for (const auto& port : list_system_ports()) system_port_descriptions.insert(port.description);
    pristine_image = make_image();
    manager = std::make_unique<burn_manager>(
        [](const std::string& text) {
            std::lock_guard lock(sent_mutex);
            sent.push_back(text);
        },
        [](const std::string&) {}, "0.0.0-fuzz",
        [] {
            static unsigned chosen = 0;
            return ++chosen % 2 ? std::string() : (files / "chosen file ü.up").string();
        });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    json request = json::parse(text, nullptr, false);
    if (request.is_discarded()) {
        manager->request(text);  // refused as it is: it names nothing
        take_answers();
        return 0;
    }
    if (!harmless(request)) return -1;
    if (request.is_object() && request.contains("payload")) {
        place_in_folder(request["payload"], "up_file_url");
        place_in_folder(request["payload"], "bron_up_file_url");
    }
    write_file(files / "image.up", pristine_image);
    manager->request(request.dump());
    const auto answers = take_answers();
    if (request.is_object() && request.value("request", json()) == "psm_set") {
        const json* answer = last_answer(answers, "psm_set");
        if (!answer) std::abort();
        if ((*answer)["payload"]["error_code"] == 0) check_psm_set(request);
    }
    return 0;
}
