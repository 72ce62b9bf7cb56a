#include "sysfs_discovery.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace corvane::dravis {
namespace {

namespace fs = std::filesystem;

// A sysfs attribute without its trailing newline and padding (SCSI inquiry
// texts are space-padded).
std::optional<std::string> attribute(const fs::path& file) {
    std::ifstream in(file);
    if (!in) {
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0')) {
        text.pop_back();
    }
    return text;
}

std::optional<std::string> block_name(const fs::path& scsi_device) {
    std::error_code ec;
    const fs::directory_iterator entries(scsi_device / "block", ec);
    if (ec || entries == fs::directory_iterator()) {
        return std::nullopt;
    }
    return entries->path().filename().string();
}

// The nearest ancestor that is a USB device (it has idVendor and idProduct).
std::optional<fs::path> usb_parent(const fs::path& scsi_device, const fs::path& sysfs_root) {
    std::error_code ec;
    for (fs::path dir = scsi_device.parent_path(); !dir.empty() && dir != dir.root_path();
         dir = dir.parent_path()) {
        if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec)) {
            return dir;
        }
        if (dir == sysfs_root) {
            break;
        }
    }
    return std::nullopt;
}

std::optional<sim_wire::device_record> describe(const fs::path& sg_entry, const sysfs_layout& layout,
                                                std::string_view vendor, std::string_view product) {
    std::error_code ec;
    const fs::path scsi_device = fs::canonical(sg_entry / "device", ec);
    if (ec) {
        return std::nullopt;
    }
    const auto found_vendor = attribute(scsi_device / "vendor");
    const auto found_product = attribute(scsi_device / "model");
    if (!found_vendor || !found_product || *found_vendor != vendor || *found_product != product) {
        return std::nullopt;
    }
    const auto volume = block_name(scsi_device);
    const auto usb = usb_parent(scsi_device, fs::canonical(layout.sysfs_root, ec));
    if (!volume || !usb) {
        return std::nullopt;
    }
    const auto vid = attribute(*usb / "idVendor");
    const auto pid = attribute(*usb / "idProduct");
    if (!vid || !pid) {
        return std::nullopt;
    }
    sim_wire::device_record record;
    record.volume = *volume;
    record.vid = *vid;
    record.pid = *pid;
    record.serial = attribute(*usb / "serial").value_or("");
    record.path = (layout.dev_root / sg_entry.filename()).string();
    record.vendor = *found_vendor;
    record.product = *found_product;
    return record;
}

}  // namespace

std::vector<sim_wire::device_record> scan_mass_storage_devices(const sysfs_layout& layout,
                                                               std::string_view vendor,
                                                               std::string_view product) {
    std::vector<sim_wire::device_record> devices;
    std::error_code ec;
    // Entries come and go while we look: advance without throwing.
    for (fs::directory_iterator it(layout.sysfs_root / "class" / "scsi_generic", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (auto device = describe(it->path(), layout, vendor, product)) {
            devices.push_back(std::move(*device));
        }
    }
    // sdb before sdaa: the order in which the kernel named them.
    std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
        return a.volume.size() != b.volume.size() ? a.volume.size() < b.volume.size() : a.volume < b.volume;
    });
    return devices;
}

}  // namespace corvane::dravis
