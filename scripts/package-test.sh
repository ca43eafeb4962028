#!/usr/bin/env bash
# Builds the Debian packages (scripts/package.sh) and tries them as a user would: checks each
# (lintian without errors; the desktop entry, the AppStream file and the manual page), installs it
# on this machine with apt, runs the sample job with the installed `kadrillo` from PATH (or, for
# python3-kadrillo, reads the sample from Python), and removes it again, with whatever apt brought
# along for it.
#
# Installing needs root; without it only the packages are built and checked. The machine is left
# as it was found: when a kadrillo is already installed (either package, or any `kadrillo` on the
# PATH), nothing is installed or removed.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
version="$(sed -n 's/^project(Kadrillo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: FAILED: $*" >&2; exit 1; }

bash scripts/package.sh >/dev/null
window_deb="$root/build/deb/kadrillo_${version}_amd64.deb"
cli_deb="$root/build/deb/kadrillo-cli_${version}_amd64.deb"
python_deb="$root/build/deb/python3-kadrillo_${version}_amd64.deb"
[ -s "$window_deb" ] || fail "no $window_deb"
[ -s "$cli_deb" ] || fail "no $cli_deb"
[ -s "$python_deb" ] || fail "no $python_deb"

# --- What the packages hold and declare --------------------------------------------------------
for deb in "$window_deb" "$cli_deb" "$python_deb"; do
  echo "lintian $(basename "$deb"):"
  lintian --fail-on error --tag-display-limit 0 "$deb" | sed 's/^/  /' ||
    fail "lintian finds errors in $(basename "$deb")"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$(basename "$deb") is not version $version"
done
window_depends="$(dpkg-deb -f "$window_deb" Depends)"
cli_depends="$(dpkg-deb -f "$cli_deb" Depends)"
echo "kadrillo depends on: $window_depends"
echo "kadrillo-cli depends on: $cli_depends"
# Computed from what the program links: the window's package needs Qt Widgets and FFmpeg; the
# headless one needs FFmpeg and nothing of Qt.
for lib in libqt6widgets6 libavcodec59 libopencv-core406; do
  grep -q "$lib" <<<"$window_depends" || fail "kadrillo does not depend on $lib"
done
grep -q libavcodec59 <<<"$cli_depends" || fail "kadrillo-cli does not depend on libavcodec59"
! grep -qi "qt" <<<"$cli_depends" || fail "kadrillo-cli depends on Qt"
python_depends="$(dpkg-deb -f "$python_deb" Depends)"
echo "python3-kadrillo depends on: $python_depends"
for lib in python3-numpy libavcodec59 "python3 (>= "; do
  grep -qF "$lib" <<<"$python_depends" || fail "python3-kadrillo does not depend on $lib"
done
! grep -qi "qt" <<<"$python_depends" || fail "python3-kadrillo depends on Qt"

dpkg-deb -x "$window_deb" "$work/window"
desktop-file-validate "$work/window/usr/share/applications/org.kadrillo.Kadrillo.desktop" ||
  fail "desktop-file-validate"
grep -qx 'Exec=kadrillo %f' "$work/window/usr/share/applications/org.kadrillo.Kadrillo.desktop" ||
  fail "the desktop entry does not run kadrillo %f"
appstreamcli validate --no-net "$work/window/usr/share/metainfo/org.kadrillo.Kadrillo.metainfo.xml" \
  >"$work/appstream.log" 2>&1 || { cat "$work/appstream.log"; fail "appstreamcli validate"; }
for size in 16 24 32 48 64 128 256; do
  png="$work/window/usr/share/icons/hicolor/${size}x${size}/apps/kadrillo.png"
  file "$png" | grep -q "PNG image data, $size x $size" || fail "no ${size}x${size} icon"
done
[ -s "$work/window/usr/share/icons/hicolor/scalable/apps/kadrillo.svg" ] || fail "no SVG icon"
man_page="$work/window/usr/share/man/man1/kadrillo.1.gz"
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man_page" >"$work/man.txt" 2>"$work/man.warnings" ||
  fail "man -l cannot render the manual page"
[ ! -s "$work/man.warnings" ] || { cat "$work/man.warnings"; fail "the manual page has warnings"; }
for heading in SYNOPSIS OPTIONS "JOB FILES" "OUTPUT FILES" "EXIT STATUS" ENVIRONMENT EXAMPLES; do
  grep -q "^$heading" "$work/man.txt" || fail "the manual page has no $heading"
done
echo "desktop entry, AppStream file, icons and manual page: valid"

# --- Installed, as a user would have it ---------------------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
  echo "package test: packages built and checked; installing them needs root (skipped)"
  exit 0
fi
for p in kadrillo kadrillo-cli python3-kadrillo; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "package test: $p is installed on this machine and is left alone (install skipped)"
    exit 0
  fi
done
if command -v kadrillo >/dev/null; then
  echo "package test: $(command -v kadrillo) is on the PATH and is left alone (install skipped)"
  exit 0
fi

# The program's settings, and what Qt and fontconfig keep, go to the scratch folder, not to the
# user's own.
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
bash tools/make-sample.sh "$work/sample" >/dev/null
job="$work/sample/job.txt"
installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | sort; }
installed_packages >"$work/before"

# install_package DEB NAME: installs DEB with apt; the exit trap takes it out again, with what apt
# brought along for it, should a check fail.
install_package() {
  local deb="$1" name="$2"
  trap 'remove_package '"$name"'; rm -rf "$work"' EXIT
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get install $deb"; }
  dpkg -L "$name" >"$work/files-$name"
}
remove_package() {
  local name="$1" added
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "$name" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get remove $name"; }
  # What apt installed for it (present now, absent before) goes too.
  added="$(installed_packages | comm -13 "$work/before" - | awk '$1 == "ii" {print $2}')"
  if [ -n "$added" ]; then
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $added >"$work/apt.log" 2>&1 ||
      { cat "$work/apt.log"; fail "apt-get purge $added"; }
  fi
  trap 'rm -rf "$work"' EXIT
}

# check_removed NAME: nothing of the package is left, and the machine has the packages it had.
check_removed() {
  local name="$1" path left=0
  while read -r path; do
    if [ -f "$path" ] || [ -L "$path" ]; then
      echo "left behind: $path" >&2
      left=1
    fi
  done <"$work/files-$name"
  [ "$left" -eq 0 ] || fail "apt remove $name left files behind"
  [ ! -d "/usr/share/doc/$name" ] || fail "apt remove $name left /usr/share/doc/$name"
  installed_packages | diff "$work/before" - >&2 || fail "the installed packages differ after removal"
}

# run_sample: the sample job with the installed program, found on the PATH.
run_sample() {
  [ "$(command -v kadrillo)" = /usr/bin/kadrillo ] || fail "kadrillo is not /usr/bin/kadrillo on PATH"
  [ "$(kadrillo --version)" = "Kadrillo $version" ] || fail "kadrillo --version says $(kadrillo --version)"
  rm -f "$work/sample/frames"/*
  (cd "$work" && kadrillo --batch --quiet "$job" >"$work/run.log") ||
    { cat "$work/run.log"; fail "the sample job failed with the installed kadrillo"; }
  local frames
  frames="$(find "$work/sample/frames" -name 'sample_*.png' | wc -l)"
  [ "$frames" -eq 11 ] || fail "the sample job wrote $frames images, not 11"
  man -w kadrillo >/dev/null || fail "man kadrillo finds no page"
}

# complete WORDS...: what bash completion offers for the last word, through bash-completion's
# loader as an interactive shell would find the installed file.
complete_words() {
  (cd "$work/sample" && bash -c '
    source /usr/share/bash-completion/bash_completion
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _completion_loader kadrillo
    complete -p kadrillo >/dev/null || exit 1
    _kadrillo kadrillo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' complete "$@")
}
check_completion() {
  local got
  got="$(complete_words kadrillo "")"
  [ "$got" = "frames job.txt sample.avi " ] || fail "completion of kadrillo: '$got'"
  got="$(complete_words kadrillo --batch "")"
  [ "$got" = "frames job.txt " ] || fail "completion after --batch: '$got'"
  got="$(complete_words kadrillo --split 4 "")"
  [ "$got" = "frames job.txt " ] || fail "completion after --split N: '$got'"
  got="$(complete_words kadrillo --b)"
  [ "$got" = "--batch " ] || fail "completion of --b: '$got'"
}

echo "installing kadrillo"
install_package "$window_deb" kadrillo
run_sample
check_completion
# The desktop entry's command on a video opens the window (here on Qt's offscreen platform), which
# stays open until it is closed: still running after five seconds is the sign that it started.
exec_line="$(sed -n 's/^Exec=//p' /usr/share/applications/org.kadrillo.Kadrillo.desktop)"
status=0
(cd "$work" && QT_QPA_PLATFORM=offscreen timeout 5 ${exec_line/\%f/"$work/sample/sample.avi"}) \
  >"$work/window.log" 2>&1 || status=$?
[ "$status" -eq 124 ] || { cat "$work/window.log"; fail "the window ended with $status"; }
remove_package kadrillo
check_removed kadrillo
echo "kadrillo: installed, sample job, completion and window run, removed"

echo "installing kadrillo-cli"
install_package "$cli_deb" kadrillo-cli
run_sample
! ldd /usr/bin/kadrillo | grep -qi qt || fail "the headless kadrillo links Qt"
status=0
QT_QPA_PLATFORM=offscreen kadrillo "$work/sample/sample.avi" 2>"$work/window.log" || status=$?
[ "$status" -eq 70 ] || fail "the headless kadrillo asked for the window exits $status, not 70"
remove_package kadrillo-cli
check_removed kadrillo-cli
echo "kadrillo-cli: installed, sample job run, removed"

# The Python module, imported as a user would after installing it: from Python's own path, outside
# the source and build folders.
echo "installing python3-kadrillo"
install_package "$python_deb" python3-kadrillo
(cd "$work" && env -u PYTHONPATH /usr/bin/python3 -c "
import kadrillo, sys
v = kadrillo.open('$work/sample/sample.avi')
print(v.metadata, v[10].shape)
assert kadrillo.__file__.startswith('/usr/lib/python3/dist-packages/kadrillo/'), kadrillo.__file__
assert len(v) == 100 and v[10].shape == (240, 320, 3), (len(v), v[10].shape)
") >"$work/python.log" 2>&1 || { cat "$work/python.log"; fail "import kadrillo from the installed package"; }
remove_package python3-kadrillo
check_removed python3-kadrillo
echo "python3-kadrillo: installed, the sample read from Python, removed"
echo "package test: passed"
