// quillet_append_dial_file over arbitrary bytes, written to a source file in a
// scratch folder. The output folder is set up again every 64 inputs so the
// thumbnail database also runs full now and then.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "quillet/quillet.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch;
std::u16string output_folder;
std::u16string source_file;
unsigned runs = 0;

std::u16string wide(const fs::path& path) {
    const std::string text = path.string();  // the scratch path is ASCII
    return {text.begin(), text.end()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch = fs::temp_directory_path() / ("quillet_fuzz_" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    output_folder = wide(scratch / "out");
    source_file = wide(scratch / "source.dial");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (runs++ % 64 == 0 && quillet_init(output_folder.c_str()) != 0) {
        std::abort();
    }
    const fs::path source = scratch / "source.dial";
    std::FILE* file = std::fopen(source.c_str(), "wb");
    if (file == nullptr) {
        std::abort();
    }
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    quillet_append_dial_file(source_file.c_str());
    return 0;
}
