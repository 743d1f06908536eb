#!/usr/bin/env bash
# Template connections end to end through the ipc-driver: first without any Secret Service, then on
# a private session bus with gnome-keyring, a seeded cloud account and a seeded providers.json.
# HOME and the XDG folders in a scratch folder; no request leaves the machine (every check here
# ends before a provider would be asked).
#   connections_acceptance.sh <ipc-driver>
set -euo pipefail
service=app.lanternix.desktop.providers

source "$(dirname "$0")/../support/acceptance.bash"

# Runs one command from the window `main` and prints every line the driver wrote.
run() { # command args-json
  printf '%s\n' '{"window":"main","open":true}' "{\"window\":\"main\",\"cmd\":\"$1\",\"args\":$2,\"id\":1}" |
    "$driver" 2>>"$scratch/stderr"
}

if [[ "${1:-}" != --inside ]]; then
  driver=$1
  make_scratch
  scratch_home

  (
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus"
    expect provider_connections '{}' '{"id":1,"ok":[]}'
    bad='Provide a connection name and valid API key'
    expect provider_connect '{"provider":"Klaviyo","name":"n","key":"k"}' '{"id":1,"err":"unknown_provider"}'
    expect provider_connect '{"provider":"mailchimp","name":"n","key":"k"}' '{"id":1,"err":"Unknown provider"}'
    expect provider_connect '{"provider":"klaviyo","name":"n","key":"abc\n"}' "{\"id\":1,\"err\":\"$bad\"}"
    expect provider_connect "{\"provider\":\"klaviyo\",\"name\":\"n\",\"key\":\"$(printf 'k%.0s' $(seq 513))\"}" \
      "{\"id\":1,\"err\":\"$bad\"}"
    expect provider_connect "{\"provider\":\"klaviyo\",\"name\":\"$(printf 'n%.0s' $(seq 101))\",\"key\":\"k\"}" \
      "{\"id\":1,\"err\":\"$bad\"}"
    expect provider_connect '{"provider":"klaviyo","name":"n","region":null,"key":"k"}' \
      '{"id":1,"err":"lanternix_profile_required"}'
  )

  rerun_inside_session_bus
fi

driver=$2
scratch=$3
start_keyring
seed_cloud_account
folder=$profile_folder
k=11111111-1111-4111-8111-111111111111
m=22222222-2222-4222-8222-222222222222
h=33333333-3333-4333-8333-333333333333
c=44444444-4444-4444-8444-444444444444
rows=("{\"id\":\"$k\",\"provider\":\"klaviyo\",\"name\":\"K\",\"region\":null}"
  "{\"id\":\"$m\",\"provider\":\"mailchimp\",\"name\":\"M\",\"region\":\"us1\"}"
  "{\"id\":\"$h\",\"provider\":\"helo\",\"name\":\"H\",\"region\":null}"
  "{\"id\":\"$c\",\"provider\":\"customer_io\",\"name\":\"C\",\"region\":\"eu\"}")
printf '[%s,%s,%s,%s]' "${rows[@]}" >"$folder/providers.json"
for id in $m $h $c; do
  printf '%s' "secret-key-$id" | secret-tool store --label=seeded service "$service" account "$id"
done

expect provider_connections '{}' "{\"id\":1,\"ok\":[${rows[0]},${rows[2]},${rows[3]}]}"

expect provider_list '{"connection":"nope"}' '{"id":1,"err":"Choose a provider connection"}'
expect provider_list "{\"connection\":\"$k\"}" '{"id":1,"err":"Provider key is unavailable in Keychain"}'
expect provider_list "{\"connection\":\"$c\",\"cursor\":\"$(printf '1%.0s' $(seq 1025))\"}" \
  '{"id":1,"err":"Invalid page cursor"}'
for cursor in 4294967296 -1; do
  expect provider_list "{\"connection\":\"$h\",\"cursor\":\"$cursor\"}" '{"id":1,"err":"Invalid page cursor"}'
done

before=$(cat "$folder/providers.json")
expect provider_disconnect "{\"connection\":\"$m\"}" '{"id":1,"err":"Unknown provider"}'
[[ $(cat "$folder/providers.json") == "$before" ]] || fail "the mailchimp row changed the file"
secret-tool lookup service "$service" account "$m" >/dev/null || fail "the mailchimp key went"

out=$(run provider_disconnect "{\"connection\":\"$h\"}")
grep -qxF '{"id":1,"ok":null}' <<<"$out" || fail "disconnect: $out"
[[ $(grep -c '"event":"lanternix:connections-changed"' <<<"$out") -eq 1 ]] || fail "events: $out"
grep '"event":"lanternix:connections-changed"' <<<"$out" | grep -q '"payload":null' || fail "payload: $out"
[[ $(cat "$folder/providers.json") == "[${rows[0]},${rows[1]},${rows[3]}]" ]] ||
  fail "file after disconnect: $(cat "$folder/providers.json")"
if secret-tool lookup service "$service" account "$h" >/dev/null 2>&1; then fail "the helo key stayed"; fi
for id in $m $c; do
  secret-tool lookup service "$service" account "$id" >/dev/null || fail "key $id went"
done

for id in $m $h $c; do
  if grep -rqF "secret-key-$id" "$HOME" "$scratch/stderr" 2>/dev/null; then fail "key $id in the clear"; fi
done

# Starts with another data folder, under the same keyring: none of this folder's keys goes, twice
# over. The driver waits a second, time for the start's sweep on its blocking pool.
start_in() { # data-home
  printf '%s\n' '{"window":"main","open":true}' '{"wait":"lanternix:never","ms":1000,"id":1}' |
    XDG_DATA_HOME=$1 "$driver" >/dev/null 2>>"$scratch/stderr"
}
for _ in 1 2; do start_in "$scratch/elsewhere"; done
for id in $m $c; do
  secret-tool lookup service "$service" account "$id" >/dev/null || fail "key $id went at a start elsewhere"
done

# A connect killed between its key and its record left the key and the journal's note of it: the
# next start of this data folder removes that key, and no other.
lost=55555555-5555-4555-8555-555555555555
printf '%s' "secret-key-$lost" | secret-tool store --label=seeded service "$service" account "$lost"
journal=$XDG_DATA_HOME/app.lanternix.desktop/secret-journal
mkdir -p "$journal"
printf '{"service":"%s","account":"%s"}' "$service" "$lost" >"$journal/66666666-6666-4666-8666-666666666666.json"
start_in "$XDG_DATA_HOME"
if secret-tool lookup service "$service" account "$lost" >/dev/null 2>&1; then fail "the orphan key stayed"; fi
[[ -z $(ls -A "$journal") ]] || fail "the journal kept: $(ls -A "$journal")"
for id in $m $c; do
  secret-tool lookup service "$service" account "$id" >/dev/null || fail "key $id went with the orphan"
done

echo "template connections acceptance passed"
