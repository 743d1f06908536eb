#!/usr/bin/env bash
# Draft accounts, browsing, test sends and sections end to end through the ipc-driver, on a private
# session bus with gnome-keyring, a seeded cloud account, accounts.json, key items and receipts.
# HOME and the XDG folders in a scratch folder. Every check here ends before a provider would be
# asked; where unprivileged user namespaces are allowed the whole run has no network at all.
#   tests/drafts/acceptance.sh <ipc-driver>
set -euo pipefail
service=app.lanternix.desktop.draft-providers

source "$(dirname "$0")/../support/acceptance.bash"

if [[ "${1:-}" != --inside ]]; then
  driver=$1
  make_scratch
  scratch_home
  isolate=()
  if unshare -rn true 2>/dev/null; then isolate=(unshare -rn); fi
  rerun_inside_session_bus "${isolate[@]}"
fi

driver=$2
scratch=$3
start_keyring
seed_cloud_account
drafts=$profile_folder/provider-drafts
mkdir -p "$drafts"

# A project with one committed e-mail.
repo=$scratch/project
mkdir -p "$repo/emails"
printf '<p>a</p>\n' >"$repo/emails/a.html"
git -C "$repo" init -q
git -C "$repo" -c user.name=t -c user.email=t@x.io add -A
git -C "$repo" -c user.name=t -c user.email=t@x.io commit -qm first
head=$(git -C "$repo" rev-parse HEAD)

mc=11111111-1111-4111-8111-111111111111
bh=22222222-2222-4222-8222-222222222222
inf=33333333-3333-4333-8333-333333333333
kit=44444444-4444-4444-8444-444444444444
oa=55555555-5555-4555-8555-555555555555
rows=("{\"id\":\"$mc\",\"provider\":\"mailchimp\",\"name\":\"M\",\"region\":\"us1\",\"oauth\":false}"
  "{\"id\":\"$bh\",\"provider\":\"beehiiv\",\"name\":\"B\",\"region\":\"\",\"oauth\":false}"
  "{\"id\":\"$inf\",\"provider\":\"inflection\",\"name\":\"Inflection team\",\"region\":\"\",\"oauth\":false}"
  "{\"id\":\"$kit\",\"provider\":\"kit\",\"name\":\"K\",\"region\":\"\",\"oauth\":false}"
  "{\"id\":\"$oa\",\"provider\":\"beehiiv\",\"name\":\"O\",\"region\":\"\",\"oauth\":true}")
printf '[%s,%s,%s,%s,%s]' "${rows[@]}" >"$drafts/accounts.json"
for id in $mc $bh $inf $kit; do
  printf '%s' "secret-key-$id" | secret-tool store --label=seeded service "$service" account "$id"
done

# Receipts of this project: a creating one, another account's one, and a corrupt file.
receipts=$drafts/$(printf '%s' "$repo" | sha256sum | cut -d' ' -f1)
mkdir -p "$receipts"
push=0f8fad5b-d9cb-469f-a165-70867728950e
digest=$(printf '%s' '{"html":"<p>a</p>","head_css":null}' | sha256sum | cut -d' ' -f1)
receipt="{\"id\":\"$push\",\"connection\":\"$mc\",\"provider\":\"mailchimp\",\"destination\":\"list1\",\"source\":{\"path\":\"emails/a.html\",\"commit\":\"$head\"},\"remote\":null,\"stage\":\"creating\",\"fingerprint\":null,\"content_digest\":\"$digest\",\"retry_at\":null,\"created\":true,\"include_head_css\":false}"
printf '%s' "$receipt" >"$receipts/$push"
other=${receipt//$push/7c9e6679-7425-40de-944b-e07fc1f90ae7}
printf '%s' "${other//$mc/$bh}" >"$receipts/7c9e6679-7425-40de-944b-e07fc1f90ae7"
printf '{"id":' >"$receipts/9b2f6f3e-0c55-4f3c-9a41-2f8f1f6b8a10"

# Runs one command from the window `main` showing the project and prints every line the driver wrote.
run() { run_in_project "$repo" "$@"; }
draft() { # action-json expected-reply-line
  expect provider_draft "{\"root\":\"$repo\",\"action\":$1}" "$2"
}
accounts() { # action-json expected-reply-line
  expect provider_accounts "{\"action\":$1}" "$2"
}
err() { printf '{"id":1,"err":"%s"}' "$1"; }

# Accounts.
before=$(cat "$drafts/accounts.json")
accounts '{"kind":"auth_options"}' '{"id":1,"ok":{"beehiiv_oauth":false}}'
accounts '{"kind":"connect_oauth","name":"n"}' "$(err oauth_unconfigured)"
for region in us us1234; do
  accounts "{\"kind\":\"connect\",\"provider\":\"mailchimp\",\"name\":\"n\",\"region\":\"$region\",\"key\":\"k-new\"}" \
    "$(err invalid_region)"
done
accounts "{\"kind\":\"connect\",\"provider\":\"mailchimp\",\"name\":\"$(printf 'n%.0s' $(seq 101))\",\"region\":\"us1\",\"key\":\"k-new\"}" \
  "$(err invalid_connection)"
[[ $(cat "$drafts/accounts.json") == "$before" ]] || fail "a refused connect changed accounts.json"
[[ $(secret-tool search --all service "$service" 2>/dev/null | grep -c '^secret = ') -eq 4 ]] ||
  fail "a refused connect stored a key"

# Receipts and pushes that end before the provider.
draft "{\"kind\":\"receipts\",\"connection\":\"$mc\",\"destination\":\"list1\"}" "{\"id\":1,\"ok\":[$receipt]}"
draft "{\"kind\":\"resume\",\"id\":\"$push\",\"content\":{\"html\":\"<p>a</p>\"}}" "$(err creation_unknown)"
draft "{\"kind\":\"resume\",\"id\":\"$push\",\"content\":{\"html\":\"<p>b</p>\"}}" "$(err review_changed)"
draft '{"kind":"resume","id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","content":{"html":"x"}}' "$(err receipt_missing)"
create() { # connection destination source-path name
  printf '{"kind":"create","connection":"%s","destination":"%s","id":"%s","source":{"path":"%s","commit":"%s"},"metadata":{"name":"%s","subject":"Hi","sender":"Ada","reply_to":"r@x.io","from_email":"f@x.io"},"content":{"html":"<p>a</p>"}}' \
    "$1" "$2" "$push" "$3" "$head" "$4"
}
draft "$(create $mc list1 emails/a.html Spring)" "$(err resume_existing)"
draft "$(create $inf account emails/a.html Ab)" "$(err invalid_sender)"
draft "$(create $mc list1 emails/none.html Spring)" "$(err invalid_source)"

# Browsing.
draft "{\"kind\":\"destinations\",\"connection\":\"$inf\"}" '{"id":1,"ok":[{"id":"account","name":"Inflection team"}]}'
draft "{\"kind\":\"browse\",\"connection\":\"$inf\",\"page\":0}" "$(err invalid_identifier)"
draft "{\"kind\":\"browse_saved\",\"connection\":\"$mc\",\"destination\":\"list1\",\"cursor\":\"+20\"}" \
  "$(err invalid_identifier)"
draft "{\"kind\":\"browse_saved\",\"connection\":\"$kit\",\"cursor\":\"a b\"}" "$(err invalid_identifier)"
draft "{\"kind\":\"latest\",\"provider\":\"kit\",\"connection\":\"$kit\",\"destination\":\"1\"}" \
  "$(err operation_disabled)"
draft "{\"kind\":\"latest\",\"provider\":\"beehiiv\",\"connection\":\"$mc\",\"destination\":\"pub_1\"}" \
  "$(err invalid_connection)"
draft "{\"kind\":\"latest\",\"provider\":\"beehiiv\",\"connection\":\"$bh\",\"destination\":\"list1\"}" \
  "$(err invalid_destination)"
draft "{\"kind\":\"read\",\"connection\":\"$oa\",\"destination\":\"pub_1\",\"remote\":\"post_1\"}" \
  "$(err oauth_unconfigured)"

# Test sends.
test_send() { # connection recipients-json
  printf '{"kind":"test","connection":"%s","destination":"list1","remote":"c1","reviewed":"f","recipients":%s}' "$1" "$2"
}
draft "$(test_send $mc '["a@b.io","b@b.io","c@b.io","d@b.io","e@b.io","f@b.io"]')" "$(err invalid_recipients)"
draft "$(test_send $mc '["a@b"]')" "$(err invalid_recipients)"
draft "$(test_send $kit '["a@b.io"]')" "$(err operation_disabled)"

# Sections.
sections() { # connection request-json
  printf '{"kind":"mailchimp_sections","connection":"%s","request":%s}' "$1" "$2"
}
draft "$(sections $bh '{"operation":"template","template":5}')" "$(err invalid_connection)"
draft "$(sections $mc '{"operation":"push_template","template":5,"reviewed":"f","section":"s","content":"c","html":""}')" \
  "$(err source_mismatch)"
draft "$(sections $mc '{"operation":"push_draft","template":5,"campaign":"a.b","reviewed":"f","reviewed_template":"f","section":"s","content":"c"}')" \
  "$(err invalid_identifier)"

# Disconnect: one event, the row gone from the file as written, the key item gone.
out=$(run provider_accounts "{\"action\":{\"kind\":\"disconnect\",\"connection\":\"$bh\"}}")
grep -qxF '{"id":1,"ok":null}' <<<"$out" || fail "disconnect: $out"
[[ $(grep -c '"event":"lanternix:connections-changed"' <<<"$out") -eq 1 ]] || fail "events: $out"
[[ $(cat "$drafts/accounts.json") == "[${rows[0]},${rows[2]},${rows[3]},${rows[4]}]" ]] ||
  fail "file after disconnect: $(cat "$drafts/accounts.json")"
if secret-tool lookup service "$service" account "$bh" >/dev/null 2>&1; then fail "the beehiiv key stayed"; fi
accounts "{\"kind\":\"disconnect\",\"connection\":\"$bh\"}" "$(err account_missing)"

for id in $mc $bh $inf $kit; do
  if grep -rqF "secret-key-$id" "$HOME" "$scratch/stderr" 2>/dev/null; then fail "key $id in the clear"; fi
done
echo "draft providers acceptance passed"
