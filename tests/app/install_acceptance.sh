#!/usr/bin/env bash
# `make install` end to end, as a person installs Lanternix: cmake --install of the built tree into
# a scratch prefix, then the launcher, the desktop entry, the application started from the
# command line with nothing running (headless, scratch home), and the uninstall leaving the prefix
# as it was; links and other programs' files where install writes, a desktop entry the user edited,
# and the prefixes and links install refuses; then `make install` and `make uninstall` themselves
# (without rebuilding) with an empty prefix, with a prefix holding a space and shell characters,
# uninstalled from a checkout without a build, and with DESTDIR.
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
# The one-copy lock goes under the home of the password database; here under the scratch home.
export _LANTERNIX_TEST_LOCK_BASE=$scratch/home
# Its place in the user's runtime folder: none here, rather than the real /run/user/<uid>.
export _LANTERNIX_TEST_RUN_BASE=$scratch/runbase
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY _LANTERNIX_SENTRY_REPORTER PREFIX DESTDIR BUILD MAKEFLAGS MAKELEVEL MFLAGS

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

[[ -f $prefix/lib/lanternix-install-record ]] || fail "the prefix holds no install record"
# The record in the prefix is all uninstall needs.
"$cmake" -DROOT="$prefix" -P "$source/cmake/uninstall.cmake" >/dev/null
after=$(tree "$prefix")
[[ $before == "$after" ]] || fail "uninstall left the prefix changed: $(diff <(echo "$before") <(echo "$after"))"

launcher_header=$'#!/bin/sh\n# Lanternix command-line launcher v1'
entry_path=share/applications/app.lanternix.desktop

# Links where install writes its own files are never written through: a link at bin/lanternix to a
# launcher, or to this prefix's own executable, is replaced by the launcher, and a link at the
# desktop entry stays, as any entry install did not write. An install over an earlier one, then
# uninstall, leave the prefix as it was before the first.
prefix=$scratch/linked
mkdir -p "$prefix/bin" "$prefix/share/applications"
before=$(tree "$prefix")
printf '%s\nexec /elsewhere --cli "$@"\n' "$launcher_header" >"$scratch/launcher"
echo '[Desktop Entry]' >"$scratch/entry"
targets=$(cat "$scratch/launcher" "$scratch/entry")
ln -s "$scratch/launcher" "$prefix/bin/lanternix"
ln -s "$scratch/entry" "$prefix/$entry_path"
output=$("$cmake" --install "$build" --prefix "$prefix" 2>&1 >/dev/null)
[[ $(cat "$scratch/launcher" "$scratch/entry") == "$targets" ]] || fail "install wrote through a link"
[[ ! -L $prefix/bin/lanternix && $(head -2 "$prefix/bin/lanternix") == "$launcher_header" ]] ||
  fail "the link at bin/lanternix was not replaced by the launcher"
[[ $(readlink "$prefix/$entry_path") == "$scratch/entry" ]] || fail "the link at the desktop entry was replaced"
[[ $output == *"Keeping $prefix/$entry_path: it is not the desktop entry install wrote"* ]] ||
  fail "install kept the desktop entry without saying so: $output"
ln -sf "$prefix/lib/lanternix/bin/lanternix" "$prefix/bin/lanternix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null 2>&1
[[ ! -L $prefix/bin/lanternix && $(head -2 "$prefix/bin/lanternix") == "$launcher_header" ]] ||
  fail "the link to the installed executable was not replaced by the launcher"
# What another program put in place of a file install wrote stays.
printf '#!/bin/sh\necho another\n' >"$prefix/bin/lanternix"
"$cmake" -DROOT="$prefix" -P "$source/cmake/uninstall.cmake" >/dev/null
[[ $(cat "$prefix/bin/lanternix") == $'#!/bin/sh\necho another' ]] || fail "uninstall removed another program's lanternix"
[[ -L $prefix/$entry_path ]] || fail "uninstall removed the link at the desktop entry"
# The desktop cache install made is kept up to date while another entry is there.
rm -f "$prefix/bin/lanternix" "$prefix/$entry_path" "$prefix/share/applications/mimeinfo.cache"
after=$(tree "$prefix")
[[ $before == "$after" ]] || fail "two installs and uninstall changed the prefix: $(diff <(echo "$before") <(echo "$after"))"

# A desktop entry the user edited (menu editors save over it) survives a reinstall, and an install
# after uninstall, which keeps it too.
prefix=$scratch/edited
"$cmake" --install "$build" --prefix "$prefix" >/dev/null 2>&1
echo 'NoDisplay=true' >>"$prefix/$entry_path"
edited=$(cat "$prefix/$entry_path")
for step in reinstall "install after uninstall"; do
  output=$("$cmake" --install "$build" --prefix "$prefix" 2>&1 >/dev/null)
  [[ $(cat "$prefix/$entry_path") == "$edited" ]] || fail "the $step replaced the edited desktop entry"
  [[ $output == *"Keeping $prefix/$entry_path"* ]] || fail "the $step kept the desktop entry without saying so: $output"
  "$cmake" -DROOT="$prefix" -P "$source/cmake/uninstall.cmake" >/dev/null
  [[ $(cat "$prefix/$entry_path") == "$edited" ]] || fail "uninstall after the $step removed the edited desktop entry"
done
rm -r "$prefix"

# Refusals write nothing, and a link's target stays as it was: `refused <text> <command...>`.
refused() {
  local expected=$1 before output
  shift
  before=$(tree "$scratch")
  if output=$("$@" 2>&1); then
    fail "'$*' was not refused"
  fi
  [[ $output == *"$expected"* ]] || fail "the refusal of '$*' does not say '$expected': $output"
  [[ $(tree "$scratch") == "$before" ]] || fail "the refused '$*' changed files"
}
printf '#!/bin/sh\necho another\n' >"$scratch/another"
mkdir -p "$scratch/elsewhere"
echo mine >"$scratch/elsewhere/file"
# <prefix under the scratch folder> | <what is put there first> | <what the refusal says>
while IFS='|' read -r name setup expected; do
  prefix=$scratch/$name
  mkdir -p "$prefix/bin" "$prefix/lib"
  eval "$setup"
  eval "expected=\"$expected\""
  refused "$expected" "$cmake" --install "$build" --prefix "$prefix"
  rm -r "$prefix"
done <<'EOF'
taken|cp "$scratch/another" "$prefix/bin/lanternix"|An unrelated lanternix command already exists: $prefix/bin/lanternix
link-to-another|ln -s "$scratch/another" "$prefix/bin/lanternix"|$prefix/bin/lanternix is a link to $scratch/another, which is not a Lanternix launcher
dangling-link|ln -s "$scratch/gone" "$prefix/bin/lanternix"|$prefix/bin/lanternix is a link to $scratch/gone
linked-application|ln -s "$scratch/elsewhere" "$prefix/lib/lanternix"|Cannot install into $prefix/lib/lanternix: it is a link
entry-folder|mkdir -p "$prefix/$entry_path"|Cannot safely update $prefix/$entry_path
100%|:|its path holds '%'
a;b|:|its path holds ';'
a\b|:|its path holds '\', which cmake takes as a folder separator
EOF

# `make install` and `make uninstall` as typed, the build taken as made (-o build). The prefix is
# relative, with a space, quotes and shell syntax that no shell may run; uninstall runs from a
# checkout without a build folder.
checkout=$scratch/checkout
mkdir -p "$checkout"
cp -r "$source/Makefile" "$source/cmake" "$checkout/"
for goal in install uninstall; do
  refused "PREFIX is empty: nothing was done" make -s -C "$checkout" -o build $goal BUILD="$build" PREFIX=
done
odd='apps/a b/`touch ran`$(touch ran)$HOME'\'''
make -s -C "$checkout" -o build install BUILD="$build" PREFIX="$odd" >/dev/null
prefix=$checkout/$odd
[[ ! -e $checkout/ran ]] || fail "the recipe's shell ran what PREFIX holds"
[[ -x $prefix/lib/lanternix/bin/lanternix ]] || fail "make install did not install into $prefix: $(find "$checkout" -name lanternix)"
expected=$(printf "%s\nexec %s --cli \"\$@\"" "$launcher_header" \
  "'${prefix//\'/\'\\\'\'}/lib/lanternix/bin/lanternix'")
[[ $(cat "$prefix/bin/lanternix") == "$expected" ]] || fail "the launcher in $prefix: $(cat "$prefix/bin/lanternix")"
[[ $("$prefix/bin/lanternix" --help) == "Usage / Uso: lanternix "* ]] || fail "the launcher in $prefix does not run"
make -s -C "$checkout" uninstall PREFIX="$odd" >/dev/null
[[ -z $(ls -A "$checkout/apps/a b") ]] || fail "make uninstall left $(find "$checkout/apps")"

# DESTDIR through make: everything lands under it, the launcher and desktop entry name the final
# path, and uninstall takes back everything, the folders install made included.
stage="$scratch/st age"
make -s -C "$checkout" -o build install BUILD="$build" PREFIX=/opt/lanternix-test DESTDIR="$stage" >/dev/null
grep -q "exec '/opt/lanternix-test/lib/lanternix/bin/lanternix' --cli" "$stage/opt/lanternix-test/bin/lanternix" ||
  fail "the staged launcher names $(tail -1 "$stage/opt/lanternix-test/bin/lanternix")"
grep -qx 'Exec="/opt/lanternix-test/lib/lanternix/bin/lanternix" %F' \
  "$stage/opt/lanternix-test/share/applications/app.lanternix.desktop" || fail "the staged entry's Exec"
make -s -C "$checkout" uninstall PREFIX=/opt/lanternix-test DESTDIR="$stage" >/dev/null
[[ -z $(ls -A "$stage/opt" 2>/dev/null) ]] || fail "uninstall left $(find "$stage")"
echo "install acceptance: ok"
