#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev openssl libxxhash-dev nlohmann-json3-dev libsqlite3-dev sqlite3
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-webengine-dev libgl-dev libxcb1-dev
  xvfb xauth openbox fonts-thai-tlwg
  chromium libnss3-tools
  xdotool x11-utils wmctrl imagemagick jq
  clang libclang-rt-14-dev clang-format
  libcli11-dev
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64
  fp-compiler fp-units-fcl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The 32-bit Wine, for the tests of the 32-bit Windows build, through Debian's multiarch. Where it
# cannot be installed, the 32-bit module is still built and scripts/test.sh says its tests are not run.
if ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed"; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  { $sudo_cmd dpkg --add-architecture i386 && $sudo_cmd apt-get update -q &&
    $sudo_cmd apt-get install -y -q --no-install-recommends wine32:i386; } ||
    echo "32-bit Wine (wine32:i386) could not be installed: the 32-bit Windows tests will not run"
fi
