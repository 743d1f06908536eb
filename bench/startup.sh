#!/usr/bin/env bash
# Start-up of the roles, each a whole process: `--mcp` started on a project and answering
# `initialize`, and `--cli --version`, each against `cat` of the same input; then the desktop
# application's time from exec to its first window painted, on a virtual display.
set -euo pipefail
source "$(dirname "$0")/common.bash"
exe="$LX_BUILD/lanternix"
work=$(mktemp -d)
app_pid=""
xvfb_pid=""
cleanup() {
    [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
    [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A scratch home: nothing of the person's settings, windows or keyring is read or written.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
    XDG_CACHE_HOME="$work/home/.cache" XDG_STATE_HOME="$work/home/.local/state"
mkdir -p "$HOME" "$work/project"
printf '<p>hello</p>\n' >"$work/project/index.html"
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' >"$work/initialize.json"

# lx_startup LABEL LIMIT OURS REFERENCE: both through the shell (hyperfine subtracts its start),
# ours in milliseconds beside the reference, and the ratio against its limit: a multiple of the
# reference, since a process start costs several times more on some machines than on others.
lx_startup() {
    local label=$1 limit=$2 ours=$3 reference=$4 json
    json=$(mktemp)
    hyperfine --warmup 5 --min-runs 50 --export-json "$json" "$ours" "$reference" >&2
    python3 - "$json" "$label" "$limit" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
ours, ref = runs[0]["mean"] * 1000, runs[1]["mean"] * 1000
limit = float(sys.argv[3])
verdict = "ok" if ours <= limit * ref else "OVER THE LIMIT"
print(f"{sys.argv[2]}: {ours:.1f} ms (cat of the same input: {ref:.1f} ms), ratio {ours / ref:.1f} "
      f"(limit {limit:g}): {verdict}")
PY
    rm -f "$json"
}

lx_startup "--mcp start + initialize" 3 "$exe --mcp $work/project < $work/initialize.json" \
    "cat < $work/initialize.json"
lx_startup "--cli --version" 3 "$exe --cli --version < /dev/null" "cat < /dev/null"

# Ends the application: SIGTERM, and SIGKILL when it has not ended within five seconds.
stop_app() {
    kill "$app_pid" 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$app_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    app_pid=""
}

# The first window: exec to the first capture of it that shows the page's ink (text darker than the
# background). A capture takes some milliseconds itself, so this is an upper bound.
first_window_ms() {
    local display=$1 start now id
    start=$(date +%s%N)
    DISPLAY=$display GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory "$exe" >/dev/null 2>&1 &
    app_pid=$!
    while :; do
        now=$(date +%s%N)
        if (((now - start) / 1000000 > 60000)); then
            echo "startup: no painted window within 60 s" >&2
            stop_app
            return 1
        fi
        for id in $(DISPLAY=$display xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null || true); do
            if DISPLAY=$display import -window "$id" -colorspace gray -depth 8 gray:- 2>/dev/null |
                python3 -c 'import sys; sys.exit(0 if any(b < 96 for b in sys.stdin.buffer.read()) else 1)'; then
                now=$(date +%s%N)
                echo $(((now - start) / 1000000))
                break 2
            fi
        done
    done
    stop_app
    rm -rf "$HOME"/.local "$HOME"/.config "$HOME"/.cache
}

if command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v import >/dev/null; then
    Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp >"$work/display" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [[ -s "$work/display" ]] && break
        sleep 0.05
    done
    display=":$(head -1 "$work/display")"
    times=()
    for _ in 1 2 3 4 5; do
        times+=("$(first_window_ms "$display")")
    done
    sorted=$(printf '%s\n' "${times[@]}" | sort -n | tr '\n' ' ')
    echo "desktop exec to first window painted: median $(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p) ms (runs: $sorted)"
else
    echo "desktop exec to first window painted: skipped (Xvfb, xdotool or import missing)"
fi
