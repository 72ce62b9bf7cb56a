// The firmware modifier's up file over arbitrary bytes: the partition map is
// read, and when it can be edited the boot pictures ("WELC") and the skin
// pictures ("PICS") are replaced, which lays every partition out again and
// rebuilds the image. A rebuilt image must again be an up file whose changed
// partition holds exactly the new data, every other partition unchanged.
//
// Input: one control byte, then the up file (zero-filled to the smallest up
// file size). Control bit 0 replaces the boot pictures with 1 to 3 of the
// prepared JPEGs (bits 1-2), bit 3 the skin pictures with the four prepared
// pictures or fewer (bits 4-5 leave some out).

#include <QImage>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "image/up_file.h"
#include "platform/shared_library.h"
#include "runtime/layout.h"
#include "util_up/picture_partitions.h"
#include "util_up/up_file.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

std::vector<fs::path> jpegs;  // boot pictures of three sizes
std::vector<fs::path> skins;  // one picture per colour format, named in sort order

fs::path save(const QImage& picture, const fs::path& path, const char* format) {
    fs::create_directories(path.parent_path());
    if (!picture.save(QString::fromStdString(path.string()), format)) std::abort();
    return path;
}

QImage gradient(int width, int height, bool alpha) {
    QImage picture(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture.setPixel(x, y, qRgba(x * 255 / width, y * 255 / height, 0x80, alpha && x == 0 ? 0 : 0xFF));
    return picture;
}

// The partitions other than `changed`, as (name, data).
std::vector<std::pair<std::string, bytes>> others(const partition_map& parts, const std::string& changed) {
    std::vector<std::pair<std::string, bytes>> out;
    for (const auto& [name, part] : parts)
        if (name != changed && name != boot_area_name && name != table_name) out.emplace_back(name, part.data);
    return out;
}

// After a successful replacement: the image reads back as an up file with the
// same partitions, `changed` aside, and `check_changed` holds for the new map.
template <typename Check>
void check_rebuilt(const up_file& file, const partition_map& before, const std::string& changed,
                   const Check& check_changed) {
    auto again = up_file::from_content(file.content());
    if (!again || !again->editable()) std::abort();
    if (others(again->parts(), changed) != others(before, changed)) std::abort();
    if (again->parts() != file.parts()) std::abort();
    check_changed(*again);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Rebuilding computes the image CRC with quorn, loaded per call; one
    // reference for the whole run keeps it mapped.
    static const platform::shared_library pinned(layout::QUORN_DLL_PATH_NAME());
    const fs::path& dir = fuzz::scratch_folder("fuzz_up_file");
    jpegs = {save(gradient(16, 16, false), dir / "logo1.jpg", "JPG"),
             save(gradient(40, 24, false), dir / "logo2.jpg", "JPG"),
             save(gradient(8, 8, false), dir / "logo3.png", "PNG")};  // re-encoded on the way
    // The four pictures of the sample images' skin partition, so that a
    // replacement of the same size reaches the rebuild.
    skins = {save(gradient(16, 16, false), dir / "565" / "a.png", "PNG"),
             save(gradient(8, 8, true), dir / "565a" / "b.png", "PNG"),
             save(gradient(8, 4, false), dir / "4bit" / "c.png", "PNG"),
             save(gradient(8, 2, false), dir / "2bit" / "d.png", "PNG")};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t control = data[0];
    bytes content(data + 1, data + size);
    if (content.size() < up_file_min_size) content.resize(up_file_min_size, 0);

    auto file = up_file::from_content(std::move(content));
    if (!file) return 0;
    const partition_map before = file->parts();
    for (const auto& [name, part] : before)
        if (part.data.size() > std::max<std::size_t>(part.length, table_read_size)) std::abort();
    (void)file->get_chip_name_lower();
    (void)file->get_pics_partition_pics_count();
    (void)file->get_welc_pics();
    if (!file->editable()) return 0;

    int notes = 0;
    const auto count_notes = [&](const std::string&) { ++notes; };
    if (control & 1u) {
        const std::vector<fs::path> chosen(jpegs.begin(), jpegs.begin() + 1 + (control >> 1) % 3);
        notes = 0;
        const bool changed = file->make_welc_partition(chosen, count_notes);
        if (notes != 1) std::abort();
        if (changed) {
            check_rebuilt(*file, before, welc_name, [&](const up_file& again) {
                if (again.get_welc_pics().size() != chosen.size()) std::abort();
            });
        } else if (file->parts() != before) {
            std::abort();  // a refused replacement changes nothing
        }
    }
    if (control & 8u) {
        const partition_map current = file->parts();
        std::vector<fs::path> chosen = skins;
        chosen.resize(skins.size() - (control >> 4) % 4);
        notes = 0;
        const bool changed = file->make_pics_partition(chosen, count_notes);
        if (notes != 1) std::abort();
        if (changed) {
            check_rebuilt(*file, current, pics_name, [&](const up_file& again) {
                if (again.get_pics_partition_pics_count() != chosen.size()) std::abort();
            });
        } else if (file->parts() != current) {
            std::abort();
        }
    }
    return 0;
}
