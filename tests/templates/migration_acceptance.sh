#!/usr/bin/env bash
# Template migration requests end to end through the ipc-driver, inside a network namespace (no
# provider can be reached, and no request can leave the machine) on a private session bus with
# gnome-keyring, a seeded cloud account and Klaviyo "Shop" and Brevo connections.
#   migration_acceptance.sh <ipc-driver>
set -euo pipefail
service=app.lanternix.desktop.providers
event=lanternix:template-migration

source "$(dirname "$0")/../support/acceptance.bash"

if [[ "${1:-}" != --inside ]]; then
  driver=$1
  # Without a network namespace a request could reach a real provider: skip rather than risk it.
  unshare -rn true 2>/dev/null || {
    echo "no network namespace available: skipped"
    exit 77
  }
  make_scratch
  scratch_home
  mkdir -p "$scratch/project"
  rerun_inside_session_bus unshare -rn
fi

driver=$2
scratch=$3
root=$(cd "$scratch/project" && pwd -P)
start_keyring
seed_cloud_account
folder=$profile_folder
k=11111111-1111-4111-8111-111111111111
b=22222222-2222-4222-8222-222222222222
printf '[{"id":"%s","provider":"klaviyo","name":"Shop","region":null},{"id":"%s","provider":"brevo","name":"B","region":null}]' \
  "$k" "$b" >"$folder/providers.json"

# One driver session: the project opened in "main", then each migration id in turn.
migrate() { # migration-id...
  local lines i=1
  lines=$(printf '%s\n' "{\"window\":\"main\",\"cmd\":\"open_project\",\"args\":{\"root\":\"$root\"},\"id\":0}")
  for id in "$@"; do
    lines+=$'\n'"{\"window\":\"main\",\"cmd\":\"chat_send\",\"args\":{\"root\":\"$root\",\"service\":\"openai\",\"locale\":\"en\",\"messages\":[{\"role\":\"user\",\"content\":\"Please migrate all templates from Klaviyo to Brevo\"}],\"grantContext\":\"ctx-1\",\"migrationId\":\"$id\"},\"id\":$i}"
    i=$((i + 1))
  done
  printf '%s\n' "$lines" | "$driver" 2>>"$scratch/stderr"
}
first_step='"step":{"phase":"fetching","template":null,"done":0,"total":0},"target":"Brevo"}'
expected_event="{\"event\":\"$event\",\"target\":\"main\",\"payload\":{\"id\":\"aaaaaaaa-0000-4000-8000-00000000000a\",\"source\":\"Klaviyo\",$first_step}"
check_run() { # output error
  local out=$1 error=$2
  [[ $(grep -c "\"event\":\"$event\"" <<<"$out") -eq 2 ]] || fail "events: $out"
  [[ $(grep "\"event\":\"$event\"" <<<"$out" | head -1) == "$expected_event" ]] || fail "first event: $out"
  grep -qxF "{\"id\":1,\"err\":\"$error\"}" <<<"$out" || fail "reply 1: $out"
  # The repeat in the same session ran again: both slots were freed.
  grep -qxF "{\"id\":2,\"err\":\"$error\"}" <<<"$out" || fail "reply 2: $out"
  [[ ! -e "$folder/template-migrations" ]] || fail "an archive was written"
}

for id in $k $b; do
  printf '%s' "secret-key-$id" | secret-tool store --label=seeded service "$service" account "$id"
done
out=$(migrate "{AAAAAAAA-0000-4000-8000-00000000000A}" "{AAAAAAAA-0000-4000-8000-00000000000A}")
check_run "$out" provider_unavailable

out=$(migrate "not-a-uuid")
fresh=$(grep "\"event\":\"$event\"" <<<"$out" | sed -E 's/.*"payload":\{"id":"([^"]*)".*/\1/')
[[ $fresh =~ ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ ]] || fail "fresh id: $out"

for id in $k $b; do
  secret-tool clear service "$service" account "$id"
done
out=$(migrate "{AAAAAAAA-0000-4000-8000-00000000000A}" "aaaaaaaa-0000-4000-8000-00000000000a")
check_run "$out" "Provider key is unavailable in Keychain"
if grep -rqF "secret-key-" "$HOME" "$scratch/stderr" 2>/dev/null; then fail "a key in the clear"; fi
echo "template migration acceptance passed"
