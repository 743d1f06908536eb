#!/usr/bin/env bash
# `make install` end to end, as a person installs Lanternix: cmake --install of the built tree into
# a scratch prefix, then the launcher, the desktop entry, the application started from the
# command line with nothing running (headless, scratch home), and the uninstall leaving the prefix
# as it was; then the same with DESTDIR.
#   install_acceptance.sh <cmake> <build folder> <source folder>
set -euo pipefail
cmake=$1
build=$2
source=$3

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

scratch=$(mktemp -d)
app_pid=
cleanup() {
  [[ -z $app_pid ]] || kill -KILL "$app_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
export HOME=$scratch/home XDG_DATA_HOME=$scratch/home/data XDG_CONFIG_HOME=$scratch/home/config \
  XDG_CACHE_HOME=$scratch/home/cache XDG_RUNTIME_DIR=$scratch/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY _LANTERNIX_SENTRY_REPORTER

# Every path under a folder with a digest of each file, to compare a prefix before and after.
tree() {
  (cd "$1" && find . -printf '%p %y\n' | sort && find . -type f -exec sha256sum {} + | sort)
}

# The processes running the executable at $1.
running() {
  local p
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/exe" 2>/dev/null) == "$1" ]] && echo "${p#/proc/}"
  done
  return 0
}

prefix=$scratch/p
# Something of the user's already in the prefix, which uninstall must leave alone.
mkdir -p "$prefix/share/applications" "$prefix/bin"
echo mine >"$prefix/bin/other-tool"
before=$(tree "$prefix")

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
folder=$prefix/lib/lanternix
executable=$folder/bin/lanternix
[[ -x $executable && -f $folder/lanternix-application && -x $folder/bin/lanternix-open ]] ||
  fail "the application folder is incomplete"
for module in "$build"/*.so; do
  [[ -f $folder/bin/${module##*/} ]] || fail "module ${module##*/} is not beside the executable"
done
for size in 32 64 128 256 512; do
  [[ -f $prefix/share/icons/hicolor/${size}x${size}/apps/app.lanternix.png ]] || fail "no ${size}px icon"
done
expected=$(printf "#!/bin/sh\n# Lanternix command-line launcher v1\nexec '%s' --cli \"\$@\"" "$executable")
[[ $(cat "$prefix/bin/lanternix") == "$expected" ]] || fail "the launcher is not the installer's: $(cat "$prefix/bin/lanternix")"

usage=$("$prefix/bin/lanternix" --help)
[[ $usage == "Usage / Uso: lanternix "* ]] || fail "--help printed: $usage"

entry=$prefix/share/applications/app.lanternix.desktop
validation=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $validation"
[[ -z $validation ]] || fail "desktop-file-validate: $validation"
grep -qx "Exec=\"$executable\" %F" "$entry" || fail "Exec does not run the installed executable: $(grep Exec "$entry")"
grep -q '^MimeType=.*text/html;.*text/x-mjml;.*message/rfc822;.*inode/directory;' "$entry" || fail "MIME types"

# With nothing running the command starts the installed application, which opens a window for
# the file.
files=$scratch/files
mkdir -p "$files"
echo '<p>a</p>' >"$files/a.html"
[[ -z $(running "$executable") ]] || fail "already running"
(cd "$files" && "$prefix/bin/lanternix" a.html) || fail "lanternix a.html failed"
records=$XDG_DATA_HOME/app.lanternix.desktop/project-windows
for _ in $(seq 100); do
  [[ -n $(ls -A "$records" 2>/dev/null) ]] && break
  sleep 0.1
done
[[ -n $(ls -A "$records" 2>/dev/null) ]] || fail "no window record for a.html"
app_pid=$(running "$executable")
[[ -n $app_pid && $app_pid != *" "* ]] || fail "the application is not running once: '$app_pid'"
[[ $(ps -o sid= -p "$app_pid" | tr -d ' ') == "$app_pid" ]] || fail "the application does not lead its own session"
kill -TERM "$app_pid"
for _ in $(seq 100); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$app_pid" 2>/dev/null && fail "SIGTERM did not end the application"
app_pid=

"$cmake" -DBUILD="$build" -DROOT="$prefix" -P "$source/cmake/uninstall.cmake" >/dev/null
after=$(tree "$prefix")
[[ $before == "$after" ]] || fail "uninstall left the prefix changed: $(diff <(echo "$before") <(echo "$after"))"

# DESTDIR: everything lands under it, the launcher and desktop entry name the final path, and
# uninstall takes back everything, the folders install made included.
stage=$scratch/stage
DESTDIR=$stage "$cmake" --install "$build" --prefix /opt/lanternix-test >/dev/null
grep -q "exec '/opt/lanternix-test/lib/lanternix/bin/lanternix' --cli" "$stage/opt/lanternix-test/bin/lanternix" ||
  fail "the staged launcher names $(tail -1 "$stage/opt/lanternix-test/bin/lanternix")"
grep -qx 'Exec="/opt/lanternix-test/lib/lanternix/bin/lanternix" %F' \
  "$stage/opt/lanternix-test/share/applications/app.lanternix.desktop" || fail "the staged entry's Exec"
"$cmake" -DBUILD="$build" -DROOT="$stage/opt/lanternix-test" -P "$source/cmake/uninstall.cmake" >/dev/null
[[ -z $(ls -A "$stage/opt" 2>/dev/null) ]] || fail "uninstall left $(find "$stage")"
echo "install acceptance: ok"
