#!/usr/bin/env bash
# The Helo workspace end to end through the ipc-driver, on a private session bus with
# gnome-keyring, a seeded cloud account and providers.json, inside a network namespace of its own:
# nothing can leave the machine, so the one upload that would reach Helo has an unknown outcome.
# HOME and the XDG folders in a scratch folder.
#   helo_acceptance.sh <ipc-driver>
set -euo pipefail
cloud_service=app.lanternix.desktop.cloud
service=app.lanternix.desktop.providers

source "$(dirname "$0")/../support/acceptance.bash"

if [[ "${1:-}" == --inside ]]; then
  driver=$2
  scratch=$3
else
  driver=$1
  make_scratch
  # Without a network namespace of our own the upload below could reach the real host: skip.
  if ! unshare -n true 2>/dev/null && ! unshare -rn true 2>/dev/null; then
    echo "no network namespace available: skipped"
    exit 77
  fi
  ns=(unshare -n)
  unshare -n true 2>/dev/null || ns=(unshare -rn)
  rerun_inside_session_bus "${ns[@]}"
fi

scratch_home

project=$scratch/project
mkdir -p "$project/emails"
printf '<p>Launch</p>' >"$project/emails/b.HTML"
git -C "$project" init -q -b main
git -C "$project" -c user.name=T -c user.email=t@example.com add -A
git -C "$project" -c user.name=T -c user.email=t@example.com commit -qm start

# Opens the project in the window `main`, runs one command and prints every line the driver wrote.
run() { run_in_project "$project" "$@"; }
helo() { # connection action-json
  reply helo_templates "{\"root\":\"$project\",\"connection\":\"$1\",\"action\":$2}"
}
expect() { # connection action-json expected-reply-line
  local out
  out=$(helo "$1" "$2")
  [[ $out == "$3" ]] || fail "$2: $out (expected $3)"
}

start_keyring
# The daemon may answer on the bus a moment after it returns: the first store is tried until it
# lands (without a deadline of ours; ctest's limit ends a run that never gets there).
# The daemon may take a moment to answer; one that never does fails the script in seconds rather
# than at the test's time limit.
for attempt in $(seq 100); do
  printf '%s' '{"access_token":"opaque-1","refresh_token":"refresh-1","expires_at":4102444800,"context":"ctx-1"}' |
    secret-tool store --label=seeded service "$cloud_service" account oauth:shared 2>/dev/null && break
  ((attempt < 100)) || fail "the keyring did not take the cloud account"
  sleep 0.1
done
profile=$(printf '%s' '["lanternix-grant","ctx-1"]' | sha256sum | cut -d' ' -f1)
folder=$XDG_DATA_HOME/app.lanternix.desktop/profiles/$profile
mkdir -p "$folder"
k=11111111-1111-4111-8111-111111111111
h=33333333-3333-4333-8333-333333333333
b=55555555-5555-4555-8555-555555555555
printf '[%s,%s,%s,%s]' "{\"id\":\"$k\",\"provider\":\"klaviyo\",\"name\":\"K\",\"region\":null}" \
  "{\"id\":\"$h\",\"provider\":\"helo\",\"name\":\"H\",\"region\":null}" \
  "{\"id\":\"not-a-uuid\",\"provider\":\"helo\",\"name\":\"N\",\"region\":null}" \
  "{\"id\":\"$b\",\"provider\":\"helo\",\"name\":\"B\",\"region\":null}" >"$folder/providers.json"

expect "$k" '{"kind":"records"}' '{"id":1,"err":"Choose a provider connection"}'
expect not-a-uuid '{"kind":"records"}' '{"id":1,"err":"invalid_source"}'
expect "$h" '{"kind":"records"}' '{"id":1,"ok":[]}'

# Seeded records: Zeta then Alpha on disk, a file that is no record, and a stem holding "." under
# the other connection.
record() { # connection id name stem
  local stem=helo/templates/$1/$4
  printf '{"connection":"%s","remote":"%s","paths":["%s.html"],"baseline":{"id":"%s","name":"%s","subject":"S","version":1,"html":"<p>","mjml":null,"text":null,"channelIds":[]},"source_stem":"%s"}\n' \
    "$1" "$2" "$stem" "$2" "$3" "$stem" >"$project/.lanternix/helo/$1/$2.json"
}
z=aaaaaaaa-1111-4111-8111-111111111111
a=bbbbbbbb-2222-4222-8222-222222222222
mkdir -p "$project/.lanternix/helo/$h" "$project/.lanternix/helo/$b"
record "$h" "$z" Zeta "zeta_$z"
record "$h" "$a" Alpha "alpha_$a"
printf 'notes' >"$project/.lanternix/helo/$h/README.txt"
record "$b" "$z" Dotted "do.tted_$z"
out=$(helo "$h" '{"kind":"records"}')
names=$(grep -o '"name":"[A-Za-z]*"' <<<"$out" | tr '\n' ' ')
[[ $names == '"name":"Alpha" "name":"Zeta" ' ]] || fail "records: $out"
expect "$b" '{"kind":"records"}' '{"id":1,"err":"invalid_source"}'

# Review and upload need the key.
printf '%s' "secret-key-$h" | secret-tool store --label=seeded service "$service" account "$h"
revision=$(printf '<p>Launch</p>' | sha256sum | cut -d' ' -f1)
expect "$h" '{"kind":"review","path":"emails/b.HTML","name":"Launch","subject":"S"}' \
  "{\"id\":1,\"ok\":{\"content\":\"<p>Launch</p>\",\"payload\":{\"html\":\"<p>Launch</p>\",\"name\":\"Launch\",\"subject\":\"S\"},\"reviewed\":null,\"revision\":\"$revision\"}}"
long=$(printf 'n%.0s' $(seq 65))
expect "$h" "{\"kind\":\"review\",\"path\":\"emails/b.HTML\",\"name\":\"$long\",\"subject\":\"S\"}" \
  '{"id":1,"err":"invalid_template"}'
head_before=$(git -C "$project" rev-parse HEAD)
expect "$h" "{\"kind\":\"upload\",\"path\":\"emails/b.HTML\",\"name\":\"Launch\",\"subject\":\"S\",\"revision\":\"$revision\",\"reviewed\":\"f\"}" \
  '{"id":1,"err":"remote_changed"}'
expect "$h" '{"kind":"upload","path":"emails/b.HTML","name":"Launch","subject":"S","revision":"stale"}' \
  '{"id":1,"err":"review_again"}'
[[ $(git -C "$project" rev-parse HEAD) == "$head_before" ]] || fail "a refused upload committed"
[[ ! -e $project/.lanternix/helo/uploads ]] || fail "a refused upload wrote a state file"

expect "$h" "{\"kind\":\"upload\",\"path\":\"emails/b.HTML\",\"name\":\"Launch\",\"subject\":\"S\",\"revision\":\"$revision\"}" \
  '{"id":1,"err":"upload_unknown"}'
[[ $(git -C "$project" log -1 --format=%s) == "Prepare Helo template upload" ]] || fail "no pending commit"
states=("$project"/.lanternix/helo/uploads/*.json)
[[ ${#states[@]} -eq 1 ]] || fail "state files: ${states[*]}"
expected="{\"connection\":\"$h\",\"payload\":{\"html\":\"<p>Launch</p>\",\"name\":\"Launch\",\"subject\":\"S\"},\"remote\":null,\"source\":\"emails/b.HTML\",\"state\":\"pending\"}"
[[ $(cat "${states[0]}"; echo x) == "$expected"$'\n'x ]] || fail "state file: $(cat "${states[0]}")"
git -C "$project" show --name-only --format= HEAD | grep -qxF "${states[0]#"$project"/}" || fail "state not committed"

# The link listing fails for a connection whose id is no UUID or whose records do not read: leave
# only the connections that read.
printf '[%s]' "{\"id\":\"$h\",\"provider\":\"helo\",\"name\":\"H\",\"region\":null}" >"$folder/providers.json"
links=$(reply provider_sync_links "{\"root\":\"$project\"}")
grep -qF '"path":"emails/b.HTML","pending":true' <<<"$links" || fail "links: $links"

if grep -rqF "secret-key-$h" "$HOME" "$scratch/stderr" "$project" 2>/dev/null; then fail "the key in the clear"; fi
echo "helo acceptance passed"
