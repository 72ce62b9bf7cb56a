#pragma once
// A package's files written into a device's file store: the store
// partitioned, then each file opened, written and closed, with progress
// reported from 51 to 100 percent.

#include <cstdint>
#include <functional>
#include <vector>

#include "image/bytes.h"
#include "image/upex.h"
#include "runtime/job_event.h"

namespace corvane {

// A device's file store as a transport reaches it.
class device_file_store {
public:
    struct partition_result {
        bool success = true;
        std::int8_t emmc = 0;  // not 0: the files go to drive 1: (eMMC), else 0:
    };
    virtual ~device_file_store() = default;
    virtual partition_result set_partiton(int first_percent, int second_percent) = 0;
    virtual bool fopen(const bytes& device_path) = 0;
    virtual bool fwrite(const bytes& content) = 0;
    virtual bool fclose() = 0;
};

// Partitions `store` 90/10 and writes `files` into it in order, through
// `report` (percent 51 after the partition, then after each file, and 100 at
// the end); `stopped` is asked before each file. 0 when every file was
// written, else the code of the first failure (error_code::cancelled when stopped).
int write_file_store(device_file_store& store, const std::vector<tar_member>& files,
                     const std::function<void(job_event)>& report,
                     const std::function<bool()>& stopped);

}  // namespace corvane
