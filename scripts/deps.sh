#!/usr/bin/env bash
# Installs the Debian 12 packages Kadrillo needs to build, test and run, if any are missing.
# Idempotent: does nothing when everything is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev libgl-dev fonts-dejavu-core
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev ffmpeg
  libopencv-dev
  libgtest-dev
  pybind11-dev python3-dev python3-numpy python3-pytest
  clang clang-format
  xvfb xauth
  parallel slurm-wlm munge
  ccache xz-utils dpkg-dev file lintian desktop-file-utils appstream man-db bash-completion shared-mime-info
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
