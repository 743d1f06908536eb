#!/usr/bin/env bash
# Resident memory of one long-lived process over many calls, each against the same process
# answering a call that opens no repository and reads no picture (`read_email_source`,
# `read_source`) as the reference for what the allocator alone moves. Prints the growth per 1,000
# calls after a warm-up; a call that keeps memory shows as megabytes here.
#  - 3,000 `get_git_diff` calls to one `lanternix --mcp` process and 3,000 `git_stage` calls (stage,
#    then unstage) through one ipc-driver (limit 2 MB);
#  - 600 `git_file_diff` and 600 `git_stage` calls through one ipc-driver on a repository that
#    names an extension (core.repositoryformatversion 1 with extensions.worktreeConfig, as
#    `git worktree` and `git sparse-checkout` write it), where libgit2 iterates every setting by a
#    pattern each time it opens it (limit 1 MB);
#  - text recognition and QR inspection of 1,200 pictures never seen before, after 400 that fill
#    the image facts' memory (256 facts), against the same 40 pictures in turn (limit 1 MB).
set -euo pipefail
source "$(dirname "$0")/common.bash"
lanternix="$LX_BUILD/lanternix"
driver="$LX_BUILD/tests/ipc-driver"
pictures_tool="$LX_BUILD/bench/lx_vision_pictures"
for bin in "$lanternix" "$driver" "$pictures_tool"; do
    [[ -x $bin ]] || { echo "memory_growth.sh: build first ($bin missing)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home="$work/home"
project="$work/project"
extended="$work/extended"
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
# The same project with per-worktree settings turned on, as `git sparse-checkout` leaves it.
cp -a "$project" "$extended"
git -C "$extended" config core.repositoryformatversion 1
git -C "$extended" config extensions.worktreeConfig true
git -C "$extended" config --worktree core.autocrlf false
for dir in "$project" "$extended"; do
    printf '<p>page 1, edited</p>\n' >"$dir/emails/p1.html"
    printf '<p>page 2, edited</p>\n' >"$dir/emails/p2.html"
done
# Pictures, each unlike the others: a line of text, or a QR code, naming its number.
pictures="$work/pictures"
mkdir -p "$pictures/text" "$pictures/qr"
"$pictures_tool" text "$pictures/text" 1600
"$pictures_tool" qr "$pictures/qr" 1600

python3 - "$lanternix" "$driver" "$project" "$extended" "$pictures" "$work" <<'PY'
import json, os, subprocess, sys, tempfile

lanternix, driver, project, extended, pictures_root, work = sys.argv[1:7]

def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")

def growth(start, answer, requests, calls=3000, warmup=200):
    """Growth in MB per 1,000 calls of `requests` (a function of the call number) after a warm-up,
    with the growth after each third of the calls. Each process has a cache folder of its own, so
    that no picture's facts are found on disk where another run left them."""
    env = dict(os.environ, XDG_CACHE_HOME=tempfile.mkdtemp(dir=work))
    proc = subprocess.Popen(start, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1, env=env)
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
        for k in range(warmup):
            call(k)
        before = resident_mb(proc.pid)
        marks = []
        for k in range(calls):
            call(warmup + k)
            if (k + 1) % (calls // 3) == 0:
                marks.append(resident_mb(proc.pid) - before)
        return marks[-1] / (calls / 1000), marks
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

def driver_calls(root, call):
    """`call(k)` gives the command and its arguments."""
    def requests(k):
        cmd, args = call(k)
        return {"id": k, "window": "main", "cmd": cmd, "args": args}
    requests.setup = [{"id": "open", "window": "main", "cmd": "open_project", "args": {"root": root}}]
    return requests

def report(label, ours, reference, limit):
    (rate, marks), (ref_rate, _) = ours, reference
    verdict = "ok" if rate <= limit else "OVER THE LIMIT"
    steps = "/".join(f"{m:+.1f}" for m in marks)
    print(f"{label}: {rate:+.2f} MB per 1,000 calls (after each third: {steps} MB) "
          f"vs {ref_rate:+.2f} MB for the reference call (limit {limit} MB): {verdict}", flush=True)

server = [lanternix, "--mcp", project]
report("get_git_diff, one lanternix --mcp process",
       growth(server, mcp_answer, mcp("get_git_diff")),
       growth(server, mcp_answer, mcp("read_email_source")), 2)
read = driver_calls(project, lambda k: ("read_source", {"path": "emails/p1.html"}))
stage = driver_calls(project, lambda k: ("git_stage", {"path": "emails/p1.html", "staged": k % 2 == 0}))
report("git_stage (stage, unstage), one ipc-driver",
       growth([driver], driver_answer, stage), growth([driver], driver_answer, read), 2)

def diff_and_stage(k):
    if k % 2 == 0:
        return "git_file_diff", {"root": extended, "path": "emails/p1.html", "staged": False}
    return "git_stage", {"path": "emails/p1.html", "staged": k % 4 == 1}
report("git_file_diff and git_stage on a repository with extensions.worktreeConfig, one ipc-driver",
       growth([driver], driver_answer, driver_calls(extended, diff_and_stage), calls=1200),
       growth([driver], driver_answer, driver_calls(extended, lambda k: ("read_source", {"path": "emails/p1.html"})),
              calls=1200), 1)

# Every call a picture never seen before: the first 400 fill the facts' memory, past its bound.
def pictures(cmd, folder, args, cycle=None):
    def call(k):
        return cmd, {"root": pictures_root, "path": f"{folder}/p{k % cycle if cycle else k}.png", **args}
    return driver_calls(pictures_root, call)
for cmd, folder, args in [("recognize_project_image", "text", {"languages": ["en-US"]}),
                          ("inspect_project_qr", "qr", {})]:
    report(f"{cmd} of new pictures, one ipc-driver",
           growth([driver], driver_answer, pictures(cmd, folder, args), calls=1200, warmup=400),
           growth([driver], driver_answer, pictures(cmd, folder, args, cycle=40), calls=1200, warmup=400), 1)
PY
