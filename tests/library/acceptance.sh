#!/usr/bin/env bash
# The beehiiv library end to end through the ipc-driver: the request checks without any Secret
# Service, then on a private session bus with gnome-keyring, a seeded cloud account, a beehiiv draft
# account and a git project with seeded records. No request leaves the machine: every kind used
# here reads or writes only the project and the profile's folder.
#   tests/library/acceptance.sh <ipc-driver>
set -euo pipefail
drafts_service=app.lanternix.desktop.draft-providers
account=55555555-5555-4555-8555-555555555555
pub=pub_00000000-0000-4000-8000-000000000001
other_pub=pub_00000000-0000-4000-8000-000000000002

source "$(dirname "$0")/../support/acceptance.bash"

# Runs one beehiiv_library request (or another command) in the driver showing the project in
# `main`, and prints its reply line.
call() { # command args-json
  ask "$@"
}
library() { call beehiiv_library "{\"root\":\"${2:-$project}\",\"action\":$1}"; }
expect() { # action-json expected-reply-line [root]
  local out
  out=$(library "$1" "${3:-}")
  [[ $out == "$2" ]] || fail "$1: $out (expected $2)"
}

if [[ "${1:-}" != --inside ]]; then
  driver=$1
  make_scratch
  scratch_home
  export GIT_CONFIG_NOSYSTEM=1
  project=$scratch/project
  mkdir -p "$project"
  git -C "$project" init -q -b main
  git -C "$project" -c user.name=t -c user.email=t@x commit -q --allow-empty -m first

  (
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus"
    open_driver "$project"
    records="{\"kind\":\"records\",\"connection\":\"$account\",\"publication\":\"$pub\"}"
    expect "$records" '{"id":1,"err":"wrong_workspace"}' "$scratch"
    out=$(library '{"kind":"Push","plan":"x"}')
    kinds='`preview`, `link_source`, `list`, `records`, `import`, `create_draft`, `source`, `prepare`, `push`, `recover`, `history`, `revision`, `restore`, `read_remote`, `reconcile`'
    [[ $out == *'"err":"invalid args `action` for command `beehiiv_library`: '*"$kinds"* ]] || fail "Push: $out"
    for page in 0 10001; do
      expect "{\"kind\":\"list\",\"connection\":\"$account\",\"publication\":\"$pub\",\"resource\":\"draft\",\"page\":$page}" \
        '{"id":1,"err":"invalid_destination"}'
    done
    expect "{\"kind\":\"list\",\"connection\":\"$account\",\"publication\":\"pub_nope\",\"resource\":\"draft\",\"page\":1}" \
      '{"id":1,"err":"invalid_identifier"}'
    expect "$records" '{"id":1,"err":"lanternix_profile_required"}'
    close_driver
  )

  rerun_inside_session_bus
fi

driver=$2
scratch=$3
project=$scratch/project
start_keyring
seed_cloud_account
drafts=$profile_folder/provider-drafts
mkdir -p "$drafts"
printf '[{"id":"%s","provider":"beehiiv","name":"B","region":"","oauth":false}]' "$account" >"$drafts/accounts.json"
printf '%s' "secret-key-b" | secret-tool store --label=seeded service "$drafts_service" account "$account"

# Records: a draft with a rendered file, a template, one of another publication, one of another
# account; beside them a stray file.
folder=$project/.lanternix/beehiiv
mkdir -p "$folder" "$project/beehiiv/drafts" "$project/beehiiv/templates" "$project/emails"
record() { # id kind publication connection
  local collection=${2}s
  printf '{\n  "version": 1,\n  "id": "%s",\n  "connection": "%s",\n  "publication": "%s",\n  "kind": "%s",\n  "path": "beehiiv/%s/a-%s.html",\n  "local_source": false,\n  "name": "Spring",\n  "subject": "Hi",\n  "remote": null,\n  "fingerprint": null,\n  "details": {},\n  "template": null,\n  "synced_blob": null,\n  "versions": [],\n  "pending": null\n}\n' \
    "$1" "$4" "$3" "$2" "$collection" "$1" >"$folder/$1.json"
  printf '<p>%s</p>' "$1" >"$project/beehiiv/$collection/a-$1.html"
}
d1=00000000-0000-4000-8000-0000000000d1
t1=00000000-0000-4000-8000-0000000000e1
o1=00000000-0000-4000-8000-0000000000f1
x1=00000000-0000-4000-8000-0000000000f2
record $d1 draft $pub $account
record $t1 template $pub $account
record $o1 draft $other_pub $account
record $x1 draft $pub 66666666-6666-4666-8666-666666666666
printf '<p>rendered</p>' >"$folder/$d1.rendered.html"
printf 'stray' >"$folder/notes.txt"
printf '<p>r</p>' >"$project/emails/r.html"
git -C "$project" add -A
git -C "$project" -c user.name=t -c user.email=t@x commit -q -m records
receipts=$drafts/$(printf '%s' "$project" | sha256sum | cut -d' ' -f1)
mkdir -p "$receipts"
receipt=77777777-7777-4777-8777-777777777777
printf '{"id":"%s","connection":"%s","provider":"beehiiv","destination":"%s","source":{"path":"emails/r.html","commit":"%s"},"remote":null,"stage":"creating","fingerprint":null,"content_digest":"%s","retry_at":null,"created":false,"include_head_css":false}' \
  "$receipt" "$account" "$pub" "$(printf 'c%.0s' $(seq 40))" "$(printf 'd%.0s' $(seq 64))" >"$receipts/$receipt"

check() { # reply-line python-condition-on-r
  python3 -c '
import json, sys
r = json.loads(sys.argv[1])
project, folder = sys.argv[3], sys.argv[4]
def record(i): return json.load(open(f"{folder}/{i}.json"))
if not eval(sys.argv[2]):
    sys.exit("FAILED: " + sys.argv[2] + " on " + sys.argv[1])
' "$1" "$2" "$project" "$folder"
}

open_driver "$project"
out=$(library "{\"kind\":\"records\",\"connection\":\"$account\",\"publication\":\"$pub\"}")
check "$out" "sorted(r['ok'], key=lambda x: x['id']) == [record('$d1'), record('$t1')]"
out=$(library "{\"kind\":\"source\",\"id\":\"$d1\"}")
check "$out" "r['ok']['record'] == record('$d1') and r['ok']['content'] == '<p>$d1</p>' and r['ok']['previous'] == '<p>rendered</p>' and len(r['ok']['revision']) == 64"
out=$(library "{\"kind\":\"source\",\"id\":\"$t1\"}")
check "$out" "r['ok']['previous'] == '' and list(r['ok']) == ['record', 'content', 'revision', 'previous']"

out=$(call provider_sync_links "{\"root\":\"$project\"}")
check "$out" "sorted(l['record'] for l in r['ok'] if l['adapter'] == 'beehiiv') == ['$d1', '$t1', '$o1'] and all(len(l) == 11 and l['pending'] is False for l in r['ok'] if l['adapter'] == 'beehiiv')"
check "$out" "[l for l in r['ok'] if l['adapter'] == 'draft'] == [{'connection': '$account', 'provider': 'beehiiv', 'adapter': 'draft', 'path': 'emails/r.html', 'remote': None, 'destination': '$pub', 'record': '$receipt', 'synced_commit': 'c' * 40, 'pending': True}]"

# Pushes: every answer below comes before any request would be sent.
plans=$drafts/beehiiv-library/$(printf '%s' "$project" | sha256sum | cut -d' ' -f1)
mkdir -p "$plans"
p_prepared=88888888-8888-4888-8888-000000000001
p_creating=88888888-8888-4888-8888-000000000002
p_sent=88888888-8888-4888-8888-000000000003
d2=00000000-0000-4000-8000-0000000000d2
d3=00000000-0000-4000-8000-0000000000d3
d4=00000000-0000-4000-8000-0000000000d4
record $d2 draft $pub $account
record $d3 draft $pub $account
record $d4 draft $pub $account
python3 - "$folder" "$plans" "$d2:$p_prepared:prepared" "$d3:$p_creating:creating" "$d4:$p_sent:sent" <<'PY'
import json, sys
folder, plans = sys.argv[1], sys.argv[2]
for spec in sys.argv[3:]:
    record_id, plan_id, phase = spec.split(":")
    path = f"{folder}/{record_id}.json"
    record = json.load(open(path))
    plan = {"id": plan_id, "record": dict(record), "source_revision": "a" * 64, "record_revision": "b" * 64,
            "content": {"html": "<p>x</p>", "head_css": None}, "previous": None, "history": "commit",
            "checkpoint": None, "phase": phase, "remote": None}
    record["pending"] = plan_id
    open(path, "w").write(json.dumps(record, indent=2) + "\n")
    open(f"{plans}/{plan_id}.json", "w").write(json.dumps(plan, separators=(",", ":")))
PY
git -C "$project" add -A
git -C "$project" -c user.name=t -c user.email=t@x commit -q -m "pushes under way"
revision=$(sha256sum "$project/beehiiv/drafts/a-$d1.html" | cut -d' ' -f1)
prepare() { # id overrides-json
  printf '{"kind":"prepare","id":"%s","name":"N","subject":"S","content":{"html":"<p>x</p>"},"revision":"%s"%s}' \
    "$1" "$revision" "${2:-}"
}
expect "$(prepare $d2)" '{"id":1,"err":"resume_existing"}'
expect "$(prepare $d1 ',"name":""')" '{"id":1,"err":"invalid_metadata"}'
expect "$(prepare $d1 ',"content":{"html":" \n "}')" '{"id":1,"err":"invalid_source"}'
expect "$(prepare $d1 ",\"revision\":\"$(printf '0%.0s' $(seq 64))\"")" '{"id":1,"err":"review_changed"}'
expect '{"kind":"push","plan":"88888888-8888-4888-8888-0000000000ff"}' '{"id":1,"err":"receipt_missing"}'
expect "{\"kind\":\"push\",\"plan\":\"$p_creating\"}" '{"id":1,"err":"resume_existing"}'
expect "{\"kind\":\"recover\",\"id\":\"$d1\"}" '{"id":1,"ok":{"state":"review_again"}}'
expect "{\"kind\":\"recover\",\"id\":\"$d2\"}" '{"id":1,"ok":{"state":"review_again"}}'
[[ $(git -C "$project" log -1 --format=%s) == "Cancel interrupted beehiiv checkpoint" ]] || fail "cancel commit"
check "$(library "{\"kind\":\"source\",\"id\":\"$d2\"}")" "r['ok']['record']['pending'] is None"
expect "{\"kind\":\"recover\",\"id\":\"$d3\"}" '{"id":1,"err":"creation_unknown"}'
expect "{\"kind\":\"recover\",\"id\":\"$d4\"}" '{"id":1,"err":"storage_unavailable"}'

# Linking, drafts from templates, history and restore: none of them calls beehiiv.
head_subject() { git -C "$project" log -1 --format=%s; }
commit_a() { # text message
  printf '%s' "$1" >"$project/emails/a.html"
  git -C "$project" add emails/a.html
  git -C "$project" -c user.name=t -c user.email=t@x commit -q -m "$2"
}
commit_a '<p>a1</p>' "a one"
c1=$(git -C "$project" rev-parse HEAD)
link() { # subject
  printf '{"kind":"link_source","connection":"%s","publication":"%s","resource":"draft","path":"emails/a.html","name":"A","subject":"%s"}' \
    "$account" "$pub" "$1"
}
out=$(library "$(link S)")
check "$out" "r['ok']['local_source'] is True and r['ok']['details'] == {} and r['ok']['remote'] is None"
check "$out" "open(folder + '/' + r['ok']['id'] + '.json').read()[-2:] == '}\\n'"
a=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["ok"]["id"])' "$out")
[[ $(head_subject) == "Link local source to beehiiv" ]] || fail "link commit"
expect "$(link S)" '{"id":1,"err":"already_imported"}'
expect "$(link '')" '{"id":1,"err":"invalid_metadata"}'

commit_a '<p>a2</p>' "a two"
commit_a '<p>a3</p>' "a three"
out=$(library "{\"kind\":\"history\",\"id\":\"$a\",\"offset\":0}")
check "$out" "[e['message'] for e in r['ok']['entries']] == ['a three', 'a two', 'a one'] and r['ok']['entries'][2]['commit'] == '$c1' and all(type(e['timestamp']) is int for e in r['ok']['entries']) and r['ok']['more'] is False"
out=$(library "{\"kind\":\"history\",\"id\":\"$a\",\"offset\":2}")
check "$out" "[e['commit'] for e in r['ok']['entries']] == ['$c1']"
expect "{\"kind\":\"revision\",\"id\":\"$a\",\"commit\":\"$c1\"}" '{"id":1,"ok":"<p>a1</p>"}'
git -C "$project" checkout -q -b side
commit_a '<p>side</p>' "side"
side=$(git -C "$project" rev-parse HEAD)
git -C "$project" checkout -q main
expect "{\"kind\":\"revision\",\"id\":\"$a\",\"commit\":\"$side\"}" '{"id":1,"err":"invalid_source"}'

printf '<p>dirty</p>' >"$project/emails/a.html"
expect "{\"kind\":\"restore\",\"id\":\"$a\",\"commit\":\"$c1\"}" '{"id":1,"err":"unsaved_source"}'
[[ $(cat "$project/emails/a.html") == '<p>dirty</p>' ]] || fail "restore touched a dirty source"
git -C "$project" checkout -q -- emails/a.html
out=$(library "{\"kind\":\"restore\",\"id\":\"$a\",\"commit\":\"$c1\"}")
head=$(git -C "$project" rev-parse HEAD)
[[ $out == "{\"id\":1,\"ok\":{\"commit\":\"$head\"}}" ]] || fail "restore: $out"
[[ $(head_subject) == "Restore beehiiv source from ${c1:0:8}" ]] || fail "restore commit"
[[ $(cat "$project/emails/a.html") == '<p>a1</p>' ]] || fail "restored text"
expect "{\"kind\":\"restore\",\"id\":\"$a\",\"commit\":\"$c1\"}" "{\"id\":1,\"ok\":{\"commit\":\"$head\"}}"

expect "{\"kind\":\"read_remote\",\"id\":\"$a\"}" '{"id":1,"err":"remote_missing"}'
expect "{\"kind\":\"reconcile\",\"id\":\"$a\",\"reviewed\":\"f\",\"revision\":\"r\",\"replace\":false}" \
  '{"id":1,"err":"remote_missing"}'
expect "{\"kind\":\"preview\",\"connection\":\"$account\",\"publication\":\"$pub\",\"resource\":\"draft\",\"remote\":\"post_00000000-0000-4000-8000-0000000000a1\",\"capture\":true}" \
  '{"id":1,"err":"invalid_identifier"}'

out=$(library "{\"kind\":\"create_draft\",\"template\":\"$t1\",\"name\":\"Spring Sale 2\",\"subject\":\"S\"}")
check "$out" "r['ok']['path'] == 'beehiiv/drafts/spring-sale-2-' + r['ok']['id'] + '.html' and open(project + '/' + r['ok']['path']).read() == open(project + '/beehiiv/templates/a-$t1.html').read() and not open(folder + '/' + r['ok']['id'] + '.json').read().endswith('\\n') and r['ok']['template'] == record('$t1')['remote']"
[[ $(head_subject) == "Create beehiiv draft from template: Spring Sale 2" ]] || fail "draft commit"
expect "{\"kind\":\"create_draft\",\"template\":\"$d1\",\"name\":\"X\",\"subject\":\"S\"}" '{"id":1,"err":"invalid_source"}'

sed -i 's/"version": 1/"version": 2/' "$folder/$t1.json"
expect "{\"kind\":\"records\",\"connection\":\"$account\",\"publication\":\"$pub\"}" '{"id":1,"err":"invalid_source"}'

close_driver
if grep -rqF "secret-key-b" "$HOME" "$scratch/stderr" 2>/dev/null; then fail "key in the clear"; fi
echo "beehiiv library acceptance passed"
