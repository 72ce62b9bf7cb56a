#include "corvane/file_store.h"

#include <algorithm>
#include <string>

#include "runtime/protocol.h"

namespace corvane {

int write_file_store(device_file_store& store, const std::vector<tar_member>& files,
                     const std::function<void(job_event)>& report,
                     const std::function<bool()>& stopped) {
    const auto partition = store.set_partiton(90, 10);
    if (!partition.success) return error_code::nand_partition_failed;
    report({.percent = 51});
    int percent = 51;
    double fraction = 0;
    for (const auto& file : files) {
        if (stopped()) return error_code::cancelled;
        const std::string device_path = (partition.emmc != 0 ? "1:/" : "0:/") + file.name;
        int failure = 0;
        if (!store.fopen(bytes(device_path.begin(), device_path.end()))) {
            failure = error_code::nand_open_failed;
        } else if (!store.fwrite(file.data)) {
            failure = error_code::nand_write_failed;
        } else if (!store.fclose()) {
            failure = error_code::nand_close_failed;
        }
        fraction += 50.0 / static_cast<double>(files.size());
        const int whole = static_cast<int>(fraction);
        fraction -= whole;
        percent = std::min(100, percent + whole);
        report({.error_message = "download: " + file.name, .percent = percent});
        if (failure != 0) return failure;
    }
    report({.percent = 100});
    return 0;
}

}  // namespace corvane
