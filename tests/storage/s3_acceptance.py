#!/usr/bin/env python3
"""s3_storage through the ipc-driver.

  s3_acceptance.py no-profile|signed-in DRIVER FAKE_S3_PY SCRATCH

no-profile: the exact refusals of malformed actions, and "accounts" without a profile.
signed-in (on a session bus with a Secret Service): connect, push, links and a presigned link,
fetch refusals and a fetch that stops at a changed object, all against the loopback S3 service.
"""
import base64
import hashlib
import json
import os
import subprocess
import sys
import time
import urllib.request

mode, driver, fake_py, scratch = sys.argv[1:5]
KEYS = "app.lanternix.desktop.s3"
ACCOUNT_SERVICE = "app.lanternix.desktop.cloud"
SECRET = "driver-secret-key"


def check(condition, what):
    if not condition:
        print("FAILED: " + what, file=sys.stderr)
        sys.exit(1)


class Driver:
    def __init__(self):
        self.stderr = open(os.path.join(scratch, "stderr"), "a")
        self.proc = subprocess.Popen([driver], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True)
        self.n = 0

    def call(self, cmd, args, window="main"):
        """The reply object and the events sent meanwhile."""
        self.n += 1
        line = {"window": window, "cmd": cmd, "args": args, "id": self.n}
        self.proc.stdin.write(json.dumps(line) + "\n")
        self.proc.stdin.flush()
        events = []
        while True:
            out = self.proc.stdout.readline()
            check(out, "the driver ended while %s ran" % cmd)
            obj = json.loads(out)
            if obj.get("id") == self.n:
                return obj, events
            if "event" in obj:
                events.append(obj)

    def storage(self, action, window="main"):
        return self.call("s3_storage", {"action": action}, window)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


PREFIX = "invalid args `action` for command `s3_storage`: "
TWELVE = ("one of `accounts`, `connect`, `disconnect`, `buckets`, `objects`, `links`, `inspect`, `url`, "
          "`prepare`, `execute`, `cancel`, `unlink`")

if mode == "no-profile":
    d = Driver()
    for args, err in [
        ({}, PREFIX + "command s3_storage missing required key action"),
        ({"action": {"kind": "Links"}}, PREFIX + "unknown variant `Links`, expected " + TWELVE),
        ({"action": {"kind": "links", "root": "/p", "path": "a"}},
         PREFIX + "unknown field `path`, expected `root`"),
        ({"action": {"kind": "objects", "connection": "c", "bucket": "b"}}, PREFIX + "missing field `prefix`"),
        ({"action": {"kind": "accounts"}}, "lanternix_profile_required"),
        ({"action": {"kind": "accounts", "extra": 1}}, PREFIX + "unknown field `extra`, there are no fields"),
        ({"action": {"kind": "buckets", "connection": "c", "extra": 1}},
         PREFIX + "unknown field `extra`, expected `connection` or `cursor`"),
        # "objects" alone ignores a member it does not list: the action reaches the operation.
        ({"action": {"kind": "objects", "connection": "c", "bucket": "b", "prefix": "", "extra": [1]}},
         "lanternix_profile_required"),
    ]:
        reply, _ = d.call("s3_storage", args)
        check(reply.get("err") == err, "%s: %s" % (args, reply))
    d.close()
    print("s3 storage without a profile passed")
    sys.exit(0)

# --- signed in, with the loopback service ---

port_file = os.path.join(scratch, "s3-port")
fake = subprocess.Popen([sys.executable, fake_py, port_file])
try:
    for _ in range(600):
        if os.path.exists(port_file):
            break
        time.sleep(0.05)
    origin = "http://127.0.0.1:" + open(port_file).read().strip()

    def control(route, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(origin + "/__fake/" + route, data=data,
                                         method="GET" if body is None else "POST")
        with urllib.request.urlopen(request) as reply:
            raw = reply.read()
        return json.loads(raw) if raw else None

    def put_object(bucket, key, body):
        control("object", {"bucket": bucket, "key": key, "body": base64.b64encode(body).decode()})

    control("setup", {"credentials": [{"accessKey": "AKDRIVER", "secretKey": SECRET}], "region": "us-east-1",
                      "buckets": ["site", "evil", "fetch"]})
    token = json.dumps({"access_token": "opaque-1", "refresh_token": "refresh-1", "expires_at": 4102444800,
                        "context": "ctx-1"})
    subprocess.run(["secret-tool", "store", "--label=seeded", "service", ACCOUNT_SERVICE, "account",
                    "oauth:shared"], input=token.encode(), check=True)
    scope = hashlib.sha256(b'["lanternix-grant","ctx-1"]').hexdigest()

    def keychain_accounts():
        found = subprocess.run(["secret-tool", "search", "--all", "service", KEYS], capture_output=True, text=True)
        return [l for l in (found.stdout + found.stderr).splitlines() if l.startswith("attribute.account")]

    def connections_file():
        path = os.path.join(os.environ["XDG_DATA_HOME"], "app.lanternix.desktop", "profiles", scope,
                            "s3-connections.json")
        return open(path).read() if os.path.exists(path) else None

    project = os.path.join(scratch, "project")
    os.makedirs(os.path.join(project, "site"))
    files = {"site/index.html": b"<p>hi</p>", "site/style.css": b"p{}"}
    for path, body in files.items():
        with open(os.path.join(project, path), "wb") as f:
            f.write(body)

    d = Driver()
    reply, _ = d.call("open_project", {"root": project})
    check("ok" in reply, "open_project: %s" % reply)

    config = {"id": "sent-id", "name": "Loopback", "provider": "compatible", "endpoint": origin,
              "region": "us-east-1", "pathStyle": True, "bucket": "site", "publicUrl": None, "urlKind": "signed"}
    reply, events = d.storage({"kind": "connect", "config": config,
                               "credentials": {"accessKey": "AKDRIVER", "secretKey": "refused"}})
    check(reply.get("err") == "s3_denied", "refused secret: %s" % reply)
    check(connections_file() is None, "a file after a refused connect")
    check(keychain_accounts() == [], "a keychain item after a refused connect")
    check(events == [], "events after a refused connect")

    reply, events = d.storage({"kind": "connect", "config": config,
                               "credentials": {"accessKey": "AKDRIVER", "secretKey": SECRET}})
    check("ok" in reply, "connect: %s" % reply)
    conn = reply["ok"]["id"]
    check(len(conn) == 36 and conn != "sent-id" and conn == conn.lower(), "connection id " + conn)
    stored = subprocess.run(["secret-tool", "lookup", "service", KEYS, "account", "profile:%s:%s" % (scope, conn)],
                            capture_output=True, text=True).stdout
    check(stored == '{"accessKey":"AKDRIVER","secretKey":"%s","sessionToken":null}' % SECRET,
          "keychain item: " + stored)
    check(SECRET not in connections_file() and conn in connections_file(), "connections file")
    changed = [e for e in events if e["event"] == "lanternix:connections-changed"]
    check(len(changed) == 1 and changed[0]["payload"] is None, "connect events: %s" % events)

    # Push the folder site to the key prefix web.
    def transfer(operation, path, kind, key, bucket="site"):
        return {"kind": "prepare", "root": project,
                "request": {"operation": operation, "path": path, "kind": kind, "connection": conn,
                            "bucket": bucket, "key": key}}

    reply, _ = d.storage(transfer("push", "site", "folder", "web"))
    check("ok" in reply, "prepare push: %s" % reply)
    review = reply["ok"]
    check([(e["path"], e["key"], e["local"]) for e in review["files"]] ==
          [(p, "web/" + p[5:], hashlib.sha256(b).hexdigest()) for p, b in files.items()],
          "push entries: %s" % review["files"])
    control("clear-log", {})
    reply, events = d.storage({"kind": "execute", "plan": review["id"]})
    check(reply.get("ok") == {"completed": 2, "paths": ["site/index.html", "site/style.css"]},
          "execute push: %s" % reply)
    check(any(e["event"] == "lanternix:connections-changed" for e in events), "no event after execute")
    puts = [r for r in control("log") if r["method"] == "PUT"]
    check([(r["headers"].get("if-none-match"), r["headers"].get("content-type"), r["verified"]) for r in puts] ==
          [("*", "text/html; charset=utf-8", True), ("*", "text/css; charset=utf-8", True)], "PUTs: %s" % puts)

    reply, _ = d.storage({"kind": "links", "root": project})
    links = reply.get("ok")
    check(links is not None and len(links) == 1 and links[0]["kind"] == "folder" and len(links[0]["objects"]) == 2,
          "links: %s" % reply)
    reply, _ = d.storage({"kind": "url", "root": project, "path": "site/index.html", "item": "file"})
    check(reply.get("ok", {}).get("expires") == 3600, "url: %s" % reply)
    with urllib.request.urlopen(reply["ok"]["url"]) as served:
        check(served.read() == b"<p>hi</p>", "the presigned link")
    control("clear-log", {})
    reply, _ = d.storage({"kind": "inspect", "root": project, "path": "other.html", "item": "file"})
    check(reply.get("ok") == {"exists": False} and control("log") == [], "inspect unlinked: %s" % reply)

    # Fetch: keys leaving the project, then an object rewritten after the review.
    for key in ["web/../evil.txt", "web/a/.git/config"]:
        put_object("evil", key, b"evil")
        reply, _ = d.storage(transfer("fetch", "back", "folder", "web/", "evil"))
        check(reply.get("err") == "s3_invalid_path", "fetch of %s: %s" % (key, reply))
    check(not os.path.exists(os.path.join(project, "back")) and not os.path.exists(os.path.join(project, "evil.txt")),
          "a refused fetch wrote something")

    put_object("fetch", "web/a.txt", b"first")
    put_object("fetch", "web/b.txt", b"second")
    reply, _ = d.storage(transfer("fetch", "back", "folder", "web", "fetch"))
    check("ok" in reply and len(reply["ok"]["files"]) == 2, "prepare fetch: %s" % reply)
    plan = reply["ok"]["id"]
    put_object("fetch", "web/b.txt", b"rewritten")
    reply, _ = d.storage({"kind": "execute", "plan": plan})
    check(reply.get("err") == "s3_partial:1:s3_remote_changed", "execute fetch: %s" % reply)
    check(open(os.path.join(project, "back/a.txt"), "rb").read() == b"first", "first fetched file")
    check(not os.path.exists(os.path.join(project, "back/b.txt")), "changed file written")
    reply, _ = d.storage({"kind": "execute", "plan": plan})
    check(reply.get("err") == "s3_plan_expired", "second execute: %s" % reply)
    d.close()

    # No secret in the clear under HOME or on standard error.
    for root, _, names in os.walk(os.environ["HOME"]):
        for name in names:
            try:
                data = open(os.path.join(root, name), "rb").read()
            except OSError:
                continue
            check(SECRET.encode() not in data, "secret in the clear in " + os.path.join(root, name))
    check(SECRET not in open(os.path.join(scratch, "stderr")).read(), "secret on standard error")
finally:
    fake.kill()
    fake.wait()
print("s3 storage acceptance passed")
