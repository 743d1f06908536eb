#!/usr/bin/env bash
# connection_profile end to end: the ipc-driver against no Secret Service at all, then against a
# gnome-keyring daemon on a private session bus seeded with secret-tool, HOME and the XDG folders
# in a scratch folder.
#   profile_acceptance.sh <ipc-driver>
set -euo pipefail
service=app.lanternix.desktop.cloud

source "$(dirname "$0")/../support/acceptance.bash"

# The driver's one reply line to connection_profile from the window `main`.
ask() {
  printf '%s\n' '{"window":"main","cmd":"connection_profile","args":{},"id":1}' |
    "$driver" 2>>"$scratch/stderr" | grep '"id":1'
}

seed() { # account data
  printf '%s' "$2" | secret-tool store --label="seeded" service "$service" account "$1"
}

b64url() { printf '%s' "$1" | base64 -w0 | tr '+/' '-_' | tr -d '='; }

if [[ "${1:-}" != --inside ]]; then
  driver=$1
  make_scratch
  scratch_home

  # No bus, no Secret Service: no profile, and the answer comes at once.
  out=$(DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus" ask)
  [[ $out == '{"id":1,"ok":null}' ]] || fail "no Secret Service: $out"

  rerun_inside_session_bus
fi

driver=$2
scratch=$3
start_keyring

# An opaque token of context "ctx-1".
seed oauth:shared '{"access_token":"opaque-1","refresh_token":"refresh-1","expires_at":4102444800,"context":"ctx-1"}'
id=$(printf '%s' '["lanternix-grant","ctx-1"]' | sha256sum | cut -d' ' -f1)
out=$(ask)
[[ $out == "{\"id\":1,\"ok\":{\"id\":\"$id\",\"context\":\"ctx-1\"}}" ]] || fail "opaque token: $out"

# A signed token from another issuer, then a sign-up record: no profile.
payload=$(b64url '{"sub":"user-1","iss":"https://elsewhere.example","aud":"https://mcp.lanternix.com"}')
seed oauth:shared "{\"access_token\":\"eyJhbGciOiJSUzI1NiJ9.$payload.c2ln\",\"expires_at\":4102444800,\"context\":\"ctx-2\"}"
out=$(ask)
[[ $out == '{"id":1,"ok":null}' ]] || fail "foreign issuer: $out"
seed oauth:shared '{"kind":"signup","access_token":"opaque-3","expires_at":4102444800,"context":"ctx-3"}'
out=$(ask)
[[ $out == '{"id":1,"ok":null}' ]] || fail "sign-up record: $out"

# Migration: only legacy items are stored.
secret-tool clear service "$service" account oauth:shared
seed oauth:window:main '{ "context": "ctx-main", "expires_at": 2000000000, "access_token": "main-token", "refresh_token": "main-refresh" }'
seed oauth:window:other '{"access_token":"other-token","refresh_token":"other-refresh","expires_at":2100000000,"context":"ctx-other"}'
seed oauth '{"access_token":"oldest-token","expires_at":2200000000}'
out=$(ask)
id=$(printf '%s' '["lanternix-grant","ctx-main"]' | sha256sum | cut -d' ' -f1)
[[ $out == "{\"id\":1,\"ok\":{\"id\":\"$id\",\"context\":\"ctx-main\"}}" ]] || fail "migration: $out"
stored=$(secret-tool lookup service "$service" account oauth:shared)
expected='{"kind":"oauth","access_token":"main-token","refresh_token":"main-refresh","expires_at":2000000000,"context":"ctx-main"}'
[[ $stored == "$expected" ]] || fail "migrated record: $stored"
label=$(secret-tool search service "$service" account oauth:shared 2>&1 | grep '^label = ' || true)
[[ $label == "label = Lanternix account" ]] || fail "label: $label"
for legacy in oauth:window:main oauth:window:other oauth; do
  if secret-tool lookup service "$service" account "$legacy" >/dev/null 2>&1; then
    fail "legacy item $legacy is still there"
  fi
done

# No token in the clear under HOME or on standard error.
for token in main-token main-refresh other-token oldest-token opaque-1 refresh-1; do
  if grep -rqF "$token" "$HOME" "$scratch/stderr" 2>/dev/null; then
    fail "$token found in the clear"
  fi
done
echo "connection profile acceptance passed"
