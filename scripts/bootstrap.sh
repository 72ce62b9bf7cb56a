#!/usr/bin/env bash
# Installs every Debian package Corvane needs to build, test and run.
# Idempotent: does nothing when all packages are present; runs `apt-get update`
# only when something is missing. Works as root or through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev clang-format clang-tidy
  qt6-base-dev qt6-base-dev-tools qt6-serialport-dev qt6-websockets-dev
  qt6-l10n-tools qt6-tools-dev qt6-tools-dev-tools libqt6svg6
  libgl-dev
  nlohmann-json3-dev libarchive-dev libcurl4-openssl-dev libssl-dev
  libfmt-dev libcli11-dev libimagequant-dev libjpeg-dev libsqlite3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libpq-dev postgresql  # the records of a line on one server, and its tests
  libjpeg-turbo-progs
  xvfb xauth fonts-noto-cjk fonts-dejavu-core
  openssl dpkg-dev
  mandoc bash-completion
  libarchive-tools python3 socat
  qemu-system-x86  # the virtual machine of the hil tests (tests/hil)
  lintian appstream desktop-file-utils x11-utils file binutils util-linux passwd
  chromium  # renders the records report in its test (records_report_tests)
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "bootstrap: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "bootstrap: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
