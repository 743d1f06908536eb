#!/usr/bin/env bash
# cloud_api_status, cloud_api_request and cloud_image end to end: the ipc-driver against a
# gnome-keyring daemon on a private session bus, HOME and the XDG folders in a scratch folder. No
# case here reaches the network: each is refused before any remote call.
#   tests/screenshots/acceptance.sh <ipc-driver>
set -euo pipefail
service=app.lanternix.desktop.cloud

source "$(dirname "$0")/../support/acceptance.bash"

if [[ "${1:-}" != --inside ]]; then
  driver=$1
  make_scratch
  scratch_home
  rerun_inside_session_bus
fi

driver=$2
scratch=$3
start_keyring
project=$scratch/project
mkdir -p "$project"
run=0b5e3f5e-8c1a-4f4e-9d7b-2a6c3e1f9a10

# Feeds the lines of file $1 (after opening the project) to one driver and checks each reply
# against the expectation table $2: "<id> <python expression on r>" per line, r the reply line.
drive() {
  {
    printf '{"window":"main","cmd":"open_project","args":{"root":"%s"},"id":0}\n' "$project"
    cat "$1"
  } | "$driver" 2>>"$scratch/stderr" >"$scratch/out"
  python3 - "$scratch/out" "$2" <<'PY'
import json, sys
replies = {}
for line in open(sys.argv[1]):
    value = json.loads(line)
    if "id" in value:
        replies[value["id"]] = value
failed = False
for line in open(sys.argv[2]):
    if not line.strip():
        continue
    key, check = line.split(" ", 1)
    r = replies.get(int(key))
    if r is None or not eval(check, {"r": r}):
        print(f"reply {key}: {r} does not satisfy {check.strip()}", file=sys.stderr)
        failed = True
sys.exit(1 if failed else 0)
PY
}

req() { # id operation context arguments [root]
  printf '{"window":"main","cmd":"cloud_api_request","args":{"root":"%s","operation":"%s","context":"%s","arguments":%s},"id":%s}\n' \
    "${5:-$project}" "$2" "$3" "$4" "$1"
}
image() { # id url cache-json-or-empty
  if [[ -n "$3" ]]; then
    printf '{"window":"main","cmd":"cloud_image","args":{"url":"%s","cache":%s},"id":%s}\n' "$2" "$3" "$1"
  else
    printf '{"window":"main","cmd":"cloud_image","args":{"url":"%s"},"id":%s}\n' "$2" "$1"
  fi
}
status() { printf '{"window":"main","cmd":"cloud_api_status","args":{"root":"%s"},"id":%s}\n' "$2" "$1"; }

# Nothing stored.
{
  status 1 "$project"
  req 2 clients oauth:ctx-1 '{}'
} >"$scratch/in"
cat >"$scratch/want" <<'EOF'
1 r.get("ok") == {"connected": False, "context": None}
2 r.get("err") == "lanternix_auth_required"
EOF
drive "$scratch/in" "$scratch/want" || fail "without a stored connection"

# A fresh record of context "ctx-1".
printf '%s' '{"access_token":"opaque-1","refresh_token":"refresh-1","expires_at":4102444800,"context":"ctx-1"}' |
  secret-tool store --label=seeded service "$service" account oauth:shared
upper=$(printf 'A%.0s' {1..64})
many=$(python3 -c 'import json; print(json.dumps(["a"*64]*65))')
storage=https://storage.lanternix.app/img/1.png
{
  status 1 "$project"
  status 2 "$project/"
  status 3 "$scratch"
  req 4 status oauth:ctx-1 '{}'
  req 5 clients oauth:ctx-1 null "$scratch"
  req 6 clients oauth:ctx-1 null
  req 7 clients oauth:ctx-1 '[]'
  printf '{"window":"main","cmd":"cloud_api_request","args":{"root":"%s","operation":"clients","context":"oauth:ctx-1"},"id":8}\n' "$project"
  req 9 clients ctx-1 '{}'
  req 10 clients OAUTH:ctx-1 '{}'
  req 11 clients oauth:ctx-2 '{}'
  req 12 assets oauth:ctx-1 "{\"fingerprints\":$many}"
  req 13 assets oauth:ctx-1 "{\"fingerprints\":[\"$upper\"]}"
  req 14 create oauth:ctx-1 '{"asset_references":null}'
  req 15 results oauth:ctx-1 '{"test_id":"run-1"}'
  req 16 results oauth:ctx-1 "{\"test_id\":\"$run\"}"
  req 17 results oauth:ctx-1 "{\"test_id\":\"{$run}\"}"
  image 20 "$storage" ""
  image 21 "$storage" "{\"root\":\"$project\",\"context\":\"oauth:ctx-1\",\"testId\":\"$run\"}"
  image 22 "$storage" "[\"$project\",\"oauth:ctx-1\",\"$run\"]"
  image 23 "$storage" "[\"$project\",\"oauth:ctx-1\"]"
  image 24 "$storage" "{\"root\":\"$scratch\",\"context\":\"oauth:ctx-1\",\"testId\":\"$run\"}"
  image 25 "https://elsewhere.example/img/1.png" ""
  image 26 "http://storage.lanternix.app/img/1.png" ""
  image 27 "not a url" ""
} >"$scratch/in"
cat >"$scratch/want" <<'EOF'
1 r.get("ok") == {"connected": True, "context": "oauth:ctx-1"}
2 r.get("ok") == {"connected": True, "context": "oauth:ctx-1"}
3 r.get("err") == "lanternix_workspace_changed"
4 r.get("err") == "lanternix_invalid_request"
5 r.get("err") == "lanternix_workspace_changed"
6 r.get("err") == "lanternix_invalid_request"
7 r.get("err") == "lanternix_invalid_request"
8 r.get("err", "").startswith("invalid args `arguments` for command `cloud_api_request`")
9 r.get("err") == "lanternix_connection_changed"
10 r.get("err") == "lanternix_connection_changed"
11 r.get("err") == "lanternix_connection_changed"
12 r.get("err") == "lanternix_invalid_request"
13 r.get("err") == "lanternix_invalid_request"
14 r.get("err") == "lanternix_invalid_request"
15 r.get("err") == "lanternix_invalid_request"
16 r.get("err") == "lanternix_run_unavailable"
17 r.get("err") == "lanternix_run_unavailable"
20 r.get("err") == "lanternix_run_unavailable"
21 r.get("err") == "lanternix_run_unavailable"
22 r.get("err") == "lanternix_run_unavailable"
23 r.get("err", "").startswith("invalid args `cache` for command `cloud_image`")
24 r.get("err") == "lanternix_workspace_changed"
25 r.get("err") == "Unrecognized screenshot URL"
26 r.get("err") == "Unrecognized screenshot URL"
27 r.get("err") == "Invalid screenshot URL"
EOF
drive "$scratch/in" "$scratch/want" || fail "with a stored connection"
echo "screenshot acceptance passed"
