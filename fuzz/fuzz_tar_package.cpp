// Packages (tar archives, plain or compressed) over arbitrary bytes: the
// package readers, and unpacking into a folder that holds a link to a folder
// beside it. Unpacking never writes outside its folder (nor through the
// link), never makes a link or a special file, and what it wrote packs into a
// new package that reads back with exactly the files unpacked.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fuzz_scratch.h"
#include "image/up_file.h"
#include "image/upex.h"
#include "runtime/utility.h"
#include "util_up/file_helpers.h"
#include "util_up/upex_file.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

fs::path scratch, package, repacked, out, beside;

void write_input(const std::uint8_t* data, std::size_t size) {
    std::ofstream file(package, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!file) std::abort();
}

// Every entry below `out` is a folder or a regular file, except the planted link.
std::map<std::string, bytes> unpacked_files() {
    std::map<std::string, bytes> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(out, ec), end; it != end; it.increment(ec)) {
        if (ec) std::abort();
        const auto status = it->symlink_status();
        if (it->path() == out / "link") {
            if (!fs::is_symlink(status)) std::abort();
            continue;
        }
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status)) std::abort();
        auto content = get_file_data(it->path());
        if (!content) std::abort();
        files[it->path().lexically_relative(out).generic_string()] = std::move(*content);
    }
    return files;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch = fuzz::scratch_folder("fuzz_tar_package");
    package = scratch / "in.upex";
    repacked = scratch / "again.upex";
    out = scratch / "root" / "out";
    beside = scratch / "root" / "beside";
    fs::create_directories(out);
    fs::create_directories(beside);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const byte_view input(data, size);
    (void)is_upex_file(input);
    (void)get_up_chip_name_lower(input);
    const auto entries = list_tar_entries(input);
    const auto members = read_tar_members(input);
    if (members) {
        // Both readers walk the same archive: the regular entries are the members.
        if (!entries) std::abort();
        std::size_t regular = 0;
        for (const auto& entry : *entries)
            if (entry.kind == tar_entry_kind::regular) {
                if (regular >= members->size() || (*members)[regular].name != entry.name) std::abort();
                ++regular;
            }
        if (regular != members->size()) std::abort();
    }

    clear_directory(out);
    fs::create_directory_symlink("../beside", out / "link");
    write_input(data, size);
    upex_file unpacker(package);
    std::string why;
    const bool unpacked = unpacker.extract(out, &why);
    if (!fs::is_empty(beside)) std::abort();
    const auto files = unpacked_files();
    if (!unpacked) return 0;

    if (!unpacker.generate(repacked, &why)) {
        // Packing refuses names that are not UTF-8 (a ustar name is raw bytes); nothing else.
        for (const auto& [name, content] : files)
            if (!is_valid_utf8(name)) return 0;
        std::abort();
    }
    auto again_bytes = get_file_data(repacked);
    if (!again_bytes) std::abort();
    const auto again = read_tar_members(*again_bytes);
    if (!again || again->size() != files.size()) std::abort();
    for (const auto& member : *again) {
        const auto it = files.find(member.name);
        if (it == files.end() || it->second != member.data) std::abort();
    }
    return 0;
}
