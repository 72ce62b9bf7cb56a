#pragma once
// Finding our mass-storage devices on Linux through sysfs: every SCSI device
// whose inquiry vendor and product match, with its block device name, its
// SCSI generic node, the largest transfer its queue takes and the ids of its
// USB parent.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "dravis_wire/device_record.h"

namespace corvane::dravis {

struct sysfs_layout {
    std::filesystem::path sysfs_root = "/sys";
    std::filesystem::path dev_root = "/dev";
};

struct found_device {
    // `volume` = block device name ("sdb"), `path` = its SCSI generic node
    // ("/dev/sg2"; empty when the device has none: the sg module is not
    // loaded), `pid`, `vid`, `serial` from the USB parent.
    sim_wire::device_record record;
    // Largest data phase the device's queue takes (max_hw_sectors_kb), in
    // bytes; 0 when sysfs does not say.
    std::size_t max_transfer = 0;
    // The SCSI device's own sysfs folder.
    std::filesystem::path instance;
    // What tells one attach of the device from the next. The kernel hands
    // out the lowest free SCSI host number, disk name and generic minor, so a
    // device unbound and bound again (or re-enumerated after a reset) while
    // nothing holds its old node comes back at the same sysfs folder, block
    // name and sg node; while the old node is held open its numbers stay
    // taken and the new attach gets others. The USB device number (busnum
    // and devnum, counted up on every enumeration) and the inode of each
    // sysfs folder (new for every new kernel object) change either way.
    // Empty parts when sysfs gives none of them.
    std::string attach_id;
    // Device number of the generic node as sysfs gives it (0 when it does
    // not), to make sure the node opened is this device's.
    dev_t node_number = 0;
};

// One entry per matching device now attached, in the order the kernel named
// them. A device that is half gone (a link or file missing while it leaves)
// or has no block device yet is left out.
std::vector<found_device> scan_mass_storage_devices(const sysfs_layout& layout, std::string_view vendor,
                                                    std::string_view product);

}  // namespace corvane::dravis
