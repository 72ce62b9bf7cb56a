#include "sysfs_discovery.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace corvane::dravis {
namespace {

namespace fs = std::filesystem;

// A sysfs attribute without its trailing newline and padding (SCSI inquiry
// texts are space-padded). Read with read(2): an attribute of a device that
// is leaving fails with ENODEV, which a stream would throw for.
std::optional<std::string> attribute(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (got < 0) {
        return std::nullopt;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0')) {
        text.pop_back();
    }
    return text;
}

// The name of the one entry of a class folder below the SCSI device
// ("block/sdb", "scsi_generic/sg2").
std::optional<std::string> class_entry(const fs::path& scsi_device, const char* class_name) {
    std::error_code ec;
    const fs::directory_iterator entries(scsi_device / class_name, ec);
    // A missing folder sets ec and an empty one gives the end iterator; both must be ruled out
    // before the first entry is read.
    if (ec || entries == fs::directory_iterator()) {
        return std::nullopt;
    }
    return entries->path().filename().string();
}

// Turns the queue's limit from kilobytes into bytes, so 120 becomes 122880. An unreadable or
// absurdly large value gives 0, which sg_device takes as not known and then does not split.
std::size_t max_transfer_bytes(const fs::path& block_device) {
    const auto text = attribute(block_device / "queue" / "max_hw_sectors_kb");
    std::size_t kilobytes = 0;
    if (!text || std::from_chars(text->data(), text->data() + text->size(), kilobytes).ec != std::errc() ||
        kilobytes > (std::size_t{1} << 30)) {
        return 0;
    }
    return kilobytes * 1024;
}

// "21:2" in a class device's `dev` file.
dev_t device_number(const fs::path& class_device) {
    const auto text = attribute(class_device / "dev");
    // A missing file and a missing colon both end up as npos, so the test below stops before it
    // touches an empty text. The result 0 makes sg_device::open skip its check of the node's
    // identity.
    const auto colon = text ? text->find(':') : std::string::npos;
    unsigned major = 0;
    unsigned minor = 0;
    if (colon == std::string::npos ||
        std::from_chars(text->data(), text->data() + colon, major).ec != std::errc() ||
        std::from_chars(text->data() + colon + 1, text->data() + text->size(), minor).ec != std::errc()) {
        return 0;
    }
    return makedev(major, minor);
}

// The nearest ancestor that is a USB device (it has idVendor and idProduct).
std::optional<fs::path> usb_parent(const fs::path& scsi_device, const fs::path& sysfs_root) {
    std::error_code ec;
    // Starts above the SCSI device and climbs through target, host and USB interface, which lack
    // these files, to the USB device itself. The sysfs root is still examined before the walk
    // stops there.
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

// The USB device number and the inodes of the USB and SCSI device folders,
// in one text: different for every attach, however fast it follows the last.
std::string attach_identity(const fs::path& usb, const fs::path& scsi_device) {
    std::string id = attribute(usb / "busnum").value_or("") + ":" + attribute(usb / "devnum").value_or("");
    for (const fs::path* dir : {&usb, &scsi_device}) {
        struct stat info {};
        id += ":" + (::stat(dir->c_str(), &info) == 0 ? std::to_string(info.st_ino) : std::string());
    }
    return id;
}

std::optional<found_device> describe(const fs::path& bus_entry, const sysfs_layout& layout,
                                     std::string_view vendor, std::string_view product) {
    std::error_code ec;
    const fs::path scsi_device = fs::canonical(bus_entry, ec);
    if (ec) {
        return std::nullopt;
    }
    // Hosts and targets share the bus folder; they have no inquiry texts.
    const auto found_vendor = attribute(scsi_device / "vendor");
    const auto found_product = attribute(scsi_device / "model");
    if (!found_vendor || !found_product || *found_vendor != vendor || *found_product != product) {
        return std::nullopt;
    }
    const auto volume = class_entry(scsi_device, "block");
    const auto usb = usb_parent(scsi_device, fs::canonical(layout.sysfs_root, ec));
    if (!volume || !usb) {
        return std::nullopt;
    }
    const auto vid = attribute(*usb / "idVendor");
    const auto pid = attribute(*usb / "idProduct");
    if (!vid || !pid) {
        return std::nullopt;
    }
    found_device found;
    sim_wire::device_record& record = found.record;
    record.volume = *volume;
    record.vid = *vid;
    record.pid = *pid;
    record.serial = attribute(*usb / "serial").value_or("");
    if (const auto generic = class_entry(scsi_device, "scsi_generic")) {
        record.path = (layout.dev_root / *generic).string();
        found.node_number = device_number(scsi_device / "scsi_generic" / *generic);
    }
    record.vendor = *found_vendor;
    record.product = *found_product;
    found.max_transfer = max_transfer_bytes(scsi_device / "block" / *volume);
    found.instance = scsi_device;
    found.attach_id = attach_identity(*usb, scsi_device);
    return found;
}

}  // namespace

std::vector<found_device> scan_mass_storage_devices(const sysfs_layout& layout, std::string_view vendor,
                                                    std::string_view product) {
    std::vector<found_device> devices;
    std::error_code ec;
    // Entries come and go while we look: advance without throwing.
    for (fs::directory_iterator it(layout.sysfs_root / "bus" / "scsi" / "devices", ec), end; !ec && it != end;
         it.increment(ec)) {
        // An entry that does not match or has just gone is skipped, and the scan goes on with the
        // next.
        if (auto device = describe(it->path(), layout, vendor, product)) {
            devices.push_back(std::move(*device));
        }
    }
    // sdb before sdaa: the order in which the kernel named them.
    std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
        const auto& x = a.record.volume;
        const auto& y = b.record.volume;
        // Plain text order would put sdaa first, since a comes before b in the third letter.
        // Comparing lengths first avoids that, and names of equal length then sort by letter.
        return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    return devices;
}

}  // namespace corvane::dravis
