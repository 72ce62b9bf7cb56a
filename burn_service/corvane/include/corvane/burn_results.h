#pragma once
// What one burn measured: the checks a job ran and their values. A re-burn
// of the same job clears them, never the identity the job gave its device.

#include <cstdint>

#include "image/bytes.h"
#include "runtime/job_event.h"

namespace corvane {

struct burn_results {
    check_state prepare_result = check_state::not_run;
    check_state rf_result = check_state::not_run;
    std::int32_t dcxo_trim = 0;
    std::uint32_t rf_power = 0;
    std::uint32_t freq_drift = 0;
    check_state gyro_result = check_state::not_run;
    // Six signed 16-bit little-endian offsets, gyroscope x, y, z then
    // accelerometer x, y, z, followed by six unused bytes.
    bytes gyro_data = bytes(18, 0);
    gyroscope_values gyro_data_dict;
    // Flash-write progress in percent, kept by the transport's job.
    double download_present = 0;
    // The check of the written flash (CRC per block, or the byte sum).
    check_state verify_result = check_state::not_run;
};

}  // namespace corvane
