#!/usr/bin/env bash
# Resident memory of one long-lived process over many git calls: 3,000 `get_git_diff` calls to one
# `lanternix --mcp` process and 3,000 `git_stage` calls (stage, then unstage) through one ipc-driver,
# each against the same process answering a call that opens no repository (`read_email_source`,
# `read_source`) as the reference for what the allocator alone moves. Prints the growth per 1,000
# calls after a warm-up; a call that keeps memory shows as megabytes here (limit 2 MB).
set -euo pipefail
source "$(dirname "$0")/common.bash"
lanternix="$LX_BUILD/lanternix"
driver="$LX_BUILD/tests/ipc-driver"
for bin in "$lanternix" "$driver"; do
    [[ -x $bin ]] || { echo "memory_growth.sh: build first ($bin missing)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home="$work/home"
project="$work/project"
mkdir -p "$home/config" "$home/data" "$home/cache" "$project/emails"
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache"
export GIT_CONFIG_NOSYSTEM=1
# A user's everyday settings and a project cloned from a remote: each setting one more name that a
# pattern-matching configuration reader would look at.
git config --global user.name "Bench"
git config --global user.email "bench@example.com"
git config --global init.defaultBranch main
git config --global pull.rebase false
git config --global core.editor vi
for i in $(seq 1 20); do printf '<p>page %d</p>\n' "$i" >"$project/emails/p$i.html"; done
git -C "$project" init -q -b main
git -C "$project" remote add origin https://example.com/bench.git
git -C "$project" config branch.main.remote origin
git -C "$project" config branch.main.merge refs/heads/main
git -C "$project" add -A
git -C "$project" commit -q -m first
printf '<p>page 1, edited</p>\n' >"$project/emails/p1.html"
printf '<p>page 2, edited</p>\n' >"$project/emails/p2.html"

python3 - "$lanternix" "$driver" "$project" <<'PY'
import json, subprocess, sys

lanternix, driver, project = sys.argv[1:4]
CALLS, WARMUP = 3000, 200

def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")

def growth(start, answer, requests):
    """Growth in MB per 1,000 calls of `requests` (a function of the call number) after a warm-up."""
    proc = subprocess.Popen(start, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    try:
        def call(k):
            proc.stdin.write(json.dumps(requests(k)) + "\n")
            proc.stdin.flush()
            answer(proc, k)
        setup = getattr(requests, "setup", None)
        if setup:
            for line in setup:
                proc.stdin.write(json.dumps(line) + "\n")
                proc.stdin.flush()
                answer(proc, line["id"])
        for k in range(WARMUP):
            call(k)
        before = resident_mb(proc.pid)
        marks = []
        for k in range(CALLS):
            call(WARMUP + k)
            if (k + 1) % 1000 == 0:
                marks.append(resident_mb(proc.pid) - before)
        return marks[-1] / (CALLS / 1000), marks
    finally:
        proc.communicate(timeout=120)  # ends its input, reads what is left

def mcp_answer(proc, k):
    reply = json.loads(proc.stdout.readline())
    if reply.get("id") != k or reply["result"].get("isError"):
        raise RuntimeError(f"mcp call {k} failed: {reply}")

def mcp(tool):
    def requests(k):
        return {"jsonrpc": "2.0", "id": k, "method": "tools/call",
                "params": {"name": tool, "arguments": {"path": "emails/p1.html"}}}
    return requests

def driver_answer(proc, k):
    while True:
        reply = json.loads(proc.stdout.readline())
        if "event" in reply or "channel" in reply:
            continue
        if reply.get("id") != k or "err" in reply:
            raise RuntimeError(f"driver call {k} failed: {reply}")
        return

def driver_calls(cmd, args):
    def requests(k):
        return {"id": k, "window": "main", "cmd": cmd, "args": args(k)}
    requests.setup = [{"id": "open", "window": "main", "cmd": "open_project", "args": {"root": project}}]
    return requests

def report(label, ours, reference):
    (rate, marks), (ref_rate, _) = ours, reference
    verdict = "ok" if rate <= 2 else "OVER THE LIMIT"
    steps = ", ".join(f"{m:+.1f}" for m in marks)
    print(f"{label}: {rate:+.2f} MB per 1,000 calls (after 1,000/2,000/3,000: {steps} MB) "
          f"vs {ref_rate:+.2f} MB for the reference call (limit 2 MB): {verdict}")

server = [lanternix, "--mcp", project]
report("get_git_diff, one lanternix --mcp process",
       growth(server, mcp_answer, mcp("get_git_diff")),
       growth(server, mcp_answer, mcp("read_email_source")))
stage = driver_calls("git_stage", lambda k: {"path": "emails/p1.html", "staged": k % 2 == 0})
read = driver_calls("read_source", lambda k: {"path": "emails/p1.html"})
report("git_stage (stage, unstage), one ipc-driver",
       growth([driver], driver_answer, stage),
       growth([driver], driver_answer, read))
PY
