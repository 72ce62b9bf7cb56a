#pragma once
// Finding our mass-storage devices on Linux through sysfs: every SCSI generic
// node whose SCSI inquiry vendor and product match, with its block device
// name and the ids of its USB parent.

#include <filesystem>
#include <string_view>
#include <vector>

#include "dravis_wire/device_record.h"

namespace corvane::dravis {

struct sysfs_layout {
    std::filesystem::path sysfs_root = "/sys";
    std::filesystem::path dev_root = "/dev";
};

// One record per matching device now attached: `volume` = block device name
// ("sdb"), `path` = its SCSI generic node ("/dev/sg2"), `pid`, `vid`,
// `serial` from the USB parent. A device that is half gone (a link or file
// missing while it leaves) is left out.
std::vector<sim_wire::device_record> scan_mass_storage_devices(const sysfs_layout& layout,
                                                               std::string_view vendor,
                                                               std::string_view product);

}  // namespace corvane::dravis
