#!/usr/bin/env bash
# Builds Kadrillo's Debian packages with CPack into build/deb/: kadrillo (the program with its
# window, desktop entry and icons), kadrillo-cli (the headless program, for machines without a
# display) and python3-kadrillo (the Python module). Each comes from an optimised build of its own
# without tests (presets package, package-cli and package-python), which take the objects they
# share with the test build and each other from ccache.
# Usage: scripts/package.sh [window|cli|python]...   (default: all three)
# Install one with: sudo apt install ./build/deb/kadrillo_VERSION_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache (the presets that ask for it): paths under the source folder and the build folder's
# own name do not count, so that one build's objects serve another of the same flags.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
bash scripts/deps.sh
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(window cli python)
mkdir -p build/deb
for kind in "${kinds[@]}"; do
  case "$kind" in
    window) preset=package targets=(kadrillo kadrillo_install_files) ;;
    cli) preset=package-cli targets=(kadrillo kadrillo_install_files) ;;
    python) preset=package-python targets=(_kadrillo kadrillo_install_files) ;;
    *) echo "usage: scripts/package.sh [window|cli|python]..." >&2; exit 64 ;;
  esac
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)" --target "${targets[@]}" >/dev/null
  rm -f "build/$preset"/*.deb
  (cd "build/$preset" && cpack -G DEB >/dev/null)
  for deb in "build/$preset"/*.deb; do
    mv "$deb" build/deb/
    echo "build/deb/$(basename "$deb")"
  done
done
