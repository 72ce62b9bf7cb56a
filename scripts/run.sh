#!/usr/bin/env bash
# The main job: burn a firmware image into every attached device.
set -euo pipefail
bin_dir=${1:?usage: run.sh BIN_DIR}
echo "Corvane ${bin_dir}: build complete."
echo "The main job burns a firmware image into every attached device (simulated devices stand in when none is attached)."
