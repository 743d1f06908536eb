#!/usr/bin/env python3
"""The driver takes the core's pattern iterations over settings in libgit2's place, and a long run
of git calls through it keeps nothing: git_file_diff and git_stage on a repository that names an
extension (core.repositoryformatversion 1 with extensions.worktreeConfig, as `git worktree` and
`git sparse-checkout` write it), on which libgit2 iterates every setting by a pattern each time it
opens it. A driver whose libgit2 does not reach them says so and opens no repository.

usage: driver_config_matching.py DRIVER [--no-weighing]
  --no-weighing: only ask (a sanitized driver holds freed memory back, so its resident set grows
  whatever it frees).
The heavy run (thousands of calls) is bench/memory_growth.sh.
"""
import json
import os
import subprocess
import sys
import tempfile

WARMUP, CALLS, LIMIT_MB = 30, 150, 3.0


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def git(project, *args):
    subprocess.run(["git", "-C", project, *args], check=True, capture_output=True)


def main():
    driver, weighing = sys.argv[1], "--no-weighing" not in sys.argv[2:]
    with tempfile.TemporaryDirectory() as work:
        home, project = os.path.join(work, "home"), os.path.join(work, "project")
        os.makedirs(os.path.join(home, ".config"))
        os.makedirs(os.path.join(project, "emails"))
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   GIT_CONFIG_NOSYSTEM="1")
        os.environ.update(env)
        for i in range(5):
            with open(os.path.join(project, "emails", f"p{i}.html"), "w") as f:
                f.write(f"<p>page {i}</p>\n")
        git(project, "init", "-q", "-b", "main")
        git(project, "config", "user.name", "Test")
        git(project, "config", "user.email", "test@example.com")
        git(project, "remote", "add", "origin", "https://example.com/a.git")
        git(project, "config", "branch.main.remote", "origin")
        git(project, "config", "branch.main.merge", "refs/heads/main")
        git(project, "add", "-A")
        git(project, "commit", "-q", "-m", "first")
        git(project, "config", "core.repositoryformatversion", "1")
        git(project, "config", "extensions.worktreeConfig", "true")
        git(project, "config", "--worktree", "core.autocrlf", "false")
        with open(os.path.join(project, "emails", "p1.html"), "w") as f:
            f.write("<p>page 1, edited</p>\n")

        proc = subprocess.Popen([driver], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, bufsize=1, env=env)
        failures = []

        def call(ident, cmd, args):
            proc.stdin.write(json.dumps({"id": ident, "window": "main", "cmd": cmd, "args": args}) + "\n")
            proc.stdin.flush()
            while True:
                line = proc.stdout.readline()
                if not line:
                    raise RuntimeError(f"the driver ended before answering {cmd}: {proc.stderr.read()}")
                reply = json.loads(line)
                if reply.get("id") == ident:
                    return reply

        def round_trip(k):
            if k % 2 == 0:
                reply = call(k, "git_file_diff", {"root": project, "path": "emails/p1.html", "staged": False})
            else:
                reply = call(k, "git_stage", {"path": "emails/p1.html", "staged": k % 4 == 1})
            if "err" in reply:
                failures.append(f"call {k}: {reply['err']}")

        try:
            opened = call("open", "open_project", {"root": project})
            if "err" in opened:
                failures.append(f"open_project: {opened['err']}")
            for k in range(WARMUP):
                round_trip(k)
            before = resident_mb(proc.pid)
            for k in range(WARMUP, WARMUP + CALLS) if not failures else []:
                round_trip(k)
            grown = resident_mb(proc.pid) - before
        finally:
            _, err = proc.communicate(timeout=60)
        if "does not reach this program's own configuration readers" in err:
            failures.append("the driver says libgit2 does not reach its configuration readers")
        print(f"{CALLS} calls grew the driver by {grown:+.2f} MB")
        if weighing and grown > LIMIT_MB:
            failures.append(f"{CALLS} calls grew the driver by {grown:.1f} MB (limit {LIMIT_MB} MB)")
        for failure in failures[:5]:
            print(f"FAILED: {failure}", file=sys.stderr)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
