#!/usr/bin/env bash
# cloud_connect end to end through the ipc-driver: a gnome-keyring daemon on a private session bus,
# HOME and the XDG folders in a scratch folder, and a fake browser first on PATH as xdg-open. The
# browser probes the listener, sends a redirect with a wrong state, then one that says the user
# declined; the sign-in runs twice.
#   sign_in_acceptance.sh <ipc-driver> <fake-browser>
set -euo pipefail

source "$(dirname "$0")/../support/acceptance.bash"

if [[ "${1:-}" != --inside ]]; then
  make_scratch
  scratch_home
  export FAKE_BROWSER_DIR=$scratch/browser
  mkdir -p "$scratch/bin" "$FAKE_BROWSER_DIR"
  ln -s "$(realpath "$2")" "$scratch/bin/xdg-open"
  export PATH=$scratch/bin:$PATH
  driver=$(realpath "$1")
  rerun_inside_session_bus
fi

driver=$2
scratch=$3
start_keyring

connect() {
  printf '%s\n' '{"window":"main","cmd":"cloud_connect","args":{"locale":"en"},"id":1}' |
    "$driver" 2>>"$scratch/stderr" | grep '"id":1'
}

for round in 1 2; do
  out=$(connect)
  # Another test run on this machine may hold the port for a moment.
  for _ in $(seq 60); do
    [[ $out == '{"id":1,"err":"lanternix_oauth_busy"}' ]] || break
    sleep 1
    out=$(connect)
  done
  [[ $out == '{"id":1,"err":"lanternix_oauth_denied"}' ]] || fail "round $round: $out"

  report=$(cat "$FAKE_BROWSER_DIR/report")
  [[ $report == $'127.0.0.2 refused\nreuseport refused' ]] || fail "round $round probes: $report"
  printf 'HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n' >"$scratch/expected-bad"
  cmp -s "$FAKE_BROWSER_DIR/bad" "$scratch/expected-bad" || fail "round $round: wrong state answer"
  head -c 17 "$FAKE_BROWSER_DIR/denied" | grep -q '^HTTP/1.1 200 OK' || fail "round $round: denied status"
  grep -q $'^Cache-Control: no-store\r$' "$FAKE_BROWSER_DIR/denied" || fail "round $round: denied headers"
done

# The authorization URLs: the eight keys in order, and a new state each time.
mapfile -t urls <"$FAKE_BROWSER_DIR/urls"
[[ ${#urls[@]} == 2 ]] || fail "browser opened ${#urls[@]} times"
states=()
for url in "${urls[@]}"; do
  [[ $url == https://*/oauth/authorize\?* ]] || fail "url: $url"
  keys=$(printf '%s' "${url#*\?}" | tr '&' '\n' | cut -d= -f1 | paste -sd' ')
  [[ $keys == "client_id response_type state redirect_uri resource scope code_challenge_method code_challenge" ]] ||
    fail "keys: $keys"
  state=$(printf '%s' "${url#*\?}" | tr '&' '\n' | grep '^state=' | cut -d= -f2)
  [[ $state =~ ^[0-9a-f]{64}$ ]] || fail "state: $state"
  states+=("$state")
done
[[ ${states[0]} != "${states[1]}" ]] || fail "the second sign-in reused the state"

# Neither the state nor anything else of the sign-in reached standard error.
if grep -qF "${states[0]}" "$scratch/stderr"; then fail "state on stderr"; fi
echo "sign-in acceptance passed"
