#!/usr/bin/env bash
# provider_open_website end to end: the ipc-driver with a fake xdg-open first on PATH (it records
# its arguments), then with no opener on PATH at all. HOME and the XDG folders in a scratch folder.
#   website_acceptance.sh <ipc-driver>
set -euo pipefail
source "$(dirname "$0")/../support/acceptance.bash"
driver=$1
make_scratch
scratch_home
mkdir -p "$scratch/bin" "$scratch/empty"

cat >"$scratch/bin/xdg-open" <<SCRIPT
#!/bin/sh
printf '%s %s\n' "\$#" "\$1" >>"$scratch/opened"
SCRIPT
chmod +x "$scratch/bin/xdg-open"

ids=(beehiiv brevo customer_io helo inflection kit klaviyo mailchimp resend)
lines='{"window":"main","open":true}'
n=0
for id in "${ids[@]}" Klaviyo nope; do
  n=$((n + 1))
  lines+=$'\n'"{\"window\":\"main\",\"cmd\":\"provider_open_website\",\"args\":{\"provider\":\"$id\"},\"id\":$n}"
done
out=$(printf '%s\n' "$lines" | PATH="$scratch/bin:$PATH" "$driver" 2>>"$scratch/stderr")

for i in $(seq 1 9); do
  grep -qxF "{\"id\":$i,\"ok\":null}" <<<"$out" || fail "${ids[$((i - 1))]}: $(grep "\"id\":$i," <<<"$out")"
done
grep -qxF '{"id":10,"err":"provider_website_unknown"}' <<<"$out" || fail "Klaviyo: $out"
grep -qxF '{"id":11,"err":"provider_website_unknown"}' <<<"$out" || fail "nope: $out"

# The openers run detached: wait for all nine to have written their line.
for _ in $(seq 1 300); do
  [[ -f $scratch/opened && $(wc -l <"$scratch/opened") -ge 9 ]] && break
  sleep 0.1
done
[[ -f $scratch/opened ]] || fail "no opener ran"
[[ $(wc -l <"$scratch/opened") -eq 9 ]] || fail "openers: $(cat "$scratch/opened")"
query='utm_campaign=desktop_connections&utm_medium=referral&utm_source=lanternix'
while read -r count url; do
  [[ $count == 1 ]] || fail "opener got $count arguments"
  [[ $url == https://* ]] || fail "not https: $url"
  [[ $url == *"?$query" || $url == *"&$query" ]] || fail "attribution: $url"
done <"$scratch/opened"
[[ $(cut -d' ' -f2 "$scratch/opened" | sort -u | wc -l) -eq 9 ]] || fail "sites are not distinct"

# No opener on PATH.
out=$(printf '%s\n' '{"window":"main","open":true}' \
  '{"window":"main","cmd":"provider_open_website","args":{"provider":"kit"},"id":1}' |
  PATH="$scratch/empty" "$driver" 2>>"$scratch/stderr")
grep -qxF '{"id":1,"err":"provider_website_open"}' <<<"$out" || fail "no opener: $out"
echo "provider_open_website acceptance: ok"
