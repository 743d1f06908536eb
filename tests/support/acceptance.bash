# Sourced by the acceptance scripts that drive the core through the ipc-driver. A script runs in
# two stages: outside, it makes a scratch folder and a scratch home, then runs itself again with
# `--inside <driver> <scratch>` on a private session bus, where it starts a keyring and drives the
# core. The functions use the script's `driver` and `scratch`.
# shellcheck shell=bash disable=SC2154

# python3 is the interpreter itself, asked for at the first call and kept for the script's second
# stage too: a version manager's shim on PATH runs a dozen processes at every call, seconds each on
# a busy machine.
python3() {
  if [[ -z ${LX_PYTHON3:-} ]]; then
    LX_PYTHON3=$(command python3 -c 'import sys; print(sys.executable)')
    export LX_PYTHON3
  fi
  "$LX_PYTHON3" "$@"
}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# A scratch folder in `scratch`, removed when the script ends.
make_scratch() {
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
}

# HOME, the XDG folders and a private runtime folder inside the scratch folder, and no display, so
# nothing touches the user's files or screen.
scratch_home() {
  export HOME=$scratch/home XDG_DATA_HOME=$scratch/home/data XDG_CONFIG_HOME=$scratch/home/config \
    XDG_CACHE_HOME=$scratch/home/cache XDG_RUNTIME_DIR=$scratch/run
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset DISPLAY WAYLAND_DISPLAY
}

# Runs this script again with `--inside <driver> <scratch>` on a private session bus, behind the
# wrapper command given (a network namespace, say), and ends with its status. The bus daemon's
# complaint about its fd limit is dropped from standard error.
# shellcheck disable=SC2120
rerun_inside_session_bus() { # [wrapper...]
  "$@" dbus-run-session -- bash "$0" --inside "$driver" "$scratch" 2> >(grep -v 'fd limit' >&2)
  exit $?
}

# A gnome-keyring daemon on the session bus serving the Secret Service; it reads the new login
# keyring's password on standard input and stays unlocked until the bus ends.
start_keyring() {
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
}

# A signed-in cloud account of context "ctx-1" in the keyring, and the folder of its profile made
# in `profile_folder`.
# shellcheck disable=SC2034
seed_cloud_account() {
  printf '%s' '{"access_token":"opaque-1","refresh_token":"refresh-1","expires_at":4102444800,"context":"ctx-1"}' |
    secret-tool store --label=seeded service app.lanternix.desktop.cloud account oauth:shared
  local profile
  profile=$(printf '%s' '["lanternix-grant","ctx-1"]' | sha256sum | cut -d' ' -f1)
  profile_folder=$XDG_DATA_HOME/app.lanternix.desktop/profiles/$profile
  mkdir -p "$profile_folder"
}

# Every line the driver wrote for one command (id 1) from the window `main` showing the project at
# the root given.
run_in_project() { # root command args-json
  printf '%s\n' '{"window":"main","open":true}' \
    "{\"window\":\"main\",\"cmd\":\"open_project\",\"args\":{\"root\":\"$1\"},\"id\":0}" \
    "{\"window\":\"main\",\"cmd\":\"$2\",\"args\":$3,\"id\":1}" |
    "$driver" 2>>"$scratch/stderr"
}

# One driver serving many commands where each would start one of its own: `open_driver` starts it
# with the window `main` showing the project at the root given, `ask` sends it a command and prints
# the reply line (id 1), `close_driver` ends its input and fails unless it then exits with status 0.
# Only a command substitution, `$(ask …)`, reaches the driver: a pipeline's parts do not hold its
# pipes.
open_driver() { # root
  coproc DRIVER { "$driver" 2>>"$scratch/stderr"; }
  driver_pid=$DRIVER_PID driver_in=${DRIVER[1]} driver_out=${DRIVER[0]}
  printf '%s\n' '{"window":"main","open":true}' \
    "{\"window\":\"main\",\"cmd\":\"open_project\",\"args\":{\"root\":\"$1\"},\"id\":0}" >&"$driver_in"
}

ask() { # command args-json
  local line
  printf '%s\n' "{\"window\":\"main\",\"cmd\":\"$1\",\"args\":$2,\"id\":1}" >&"$driver_in"
  while IFS= read -r line <&"$driver_out"; do
    if [[ $line == '{"id":1,'* ]]; then
      printf '%s\n' "$line"
      return 0
    fi
  done
  fail "the driver ended before it answered $1 $2"
}

close_driver() {
  local status=0
  exec {driver_in}>&-
  cat <&"$driver_out" >/dev/null
  wait "$driver_pid" || status=$?
  [[ $status == 0 ]] || fail "the driver exited with status $status"
}

# The reply line to the command the script's own `run` sends.
reply() { run "$@" | grep '"id":1'; }

expect() { # command args-json expected-reply-line
  local out
  out=$(reply "$1" "$2")
  [[ $out == "$3" ]] || fail "$1 $2: $out (expected $3)"
}
