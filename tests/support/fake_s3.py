#!/ usr / bin / env python3
"""A loopback S3 service for tests (plain http on 127.0.0.1, path-style addressing).

It checks the Signature Version 4 signature of every request itself, from the raw request, in
both the header form and the presigned-query form, and answers 403 on any mismatch. It serves
ListBuckets, ListObjectsV2 (prefix, delimiter, continuation, max-keys, encoding-type=url) and
HEAD/GET/PUT/DELETE of objects with quoted-MD5 ETags and If-Match/If-None-Match (412).

Control routes under /__fake/ (never signed): POST setup, POST fault, POST clear-fault,
POST object (puts an object directly), POST page-size, GET log,
POST clear-log.

Usage: fake_s3.py PORT_FILE   (the chosen port is written to PORT_FILE once listening)
"""
import base64
import hashlib
import hmac
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {
    "credentials": {},  # access key -> (secret, token or None)
    "region": "us-east-1",
    "buckets": {},  # name -> {key: {"body": bytes, "type": str, "etag": str}}
    "fault": None,
    "page_size": None,  # caps max-keys, so that short listings page
    "log": [],
}

UNRESERVED = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


def aws_encode(raw: bytes, keep_slash: bool) -> str:
    out = []
    for b in raw:
        if b in UNRESERVED or (keep_slash and b == ord("/")):
            out.append(chr(b))
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def query_pairs(raw_query: str):
    pairs = []
    if not raw_query:
        return pairs
    for part in raw_query.split("&"):
        name, _, value = part.partition("=")
        pairs.append((urllib.parse.unquote_to_bytes(name), urllib.parse.unquote_to_bytes(value)))
    return pairs


def canonical_query(pairs):
    encoded = sorted((aws_encode(n, False), aws_encode(v, False)) for n, v in pairs)
    return "&".join(n + "=" + v for n, v in encoded)


def signing_key(secret: str, date: str, region: str) -> bytes:
    k = hmac.new(("AWS4" + secret).encode(), date.encode(), hashlib.sha256).digest()
    k = hmac.new(k, region.encode(), hashlib.sha256).digest()
    k = hmac.new(k, b"s3", hashlib.sha256).digest()
    return hmac.new(k, b"aws4_request", hashlib.sha256).digest()


def sign(secret, timestamp, region, canonical_request: str) -> str:
    scope = "%s/%s/s3/aws4_request" % (timestamp[:8], region)
    to_sign = "\n".join(
        ["AWS4-HMAC-SHA256", timestamp, scope, hashlib.sha256(canonical_request.encode()).hexdigest()])
    return hmac.new(signing_key(secret, timestamp[:8], region), to_sign.encode(), hashlib.sha256).hexdigest()


def collapse(value: str) -> str:
    return " ".join(value.split())


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

#-- - helpers -- -

    def reply(self, status, body=b"", headers=None, content_type="application/xml"):
        self.send_response(status)
        headers = dict(headers or {})
        if content_type and body:
            headers.setdefault("Content-Type", content_type)
        headers.setdefault("Content-Length", str(len(body)))
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def error(self, status, code):
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>%s</Code></Error>" % code).encode()
        self.reply(status, body)

    def raw_path_query(self):
        path, _, query = self.path.partition("?")
        return path, query

    def verify(self, path, query, body):
        """None when the signature holds, else a reason."""
        pairs = query_pairs(query)
        names = [n for n, _ in pairs]
        canonical_uri = aws_encode(urllib.parse.unquote_to_bytes(path), True)
        with LOCK:
            creds = dict(STATE["credentials"])
            region = STATE["region"]
        if b"X-Amz-Signature" in names:
            q = {n.decode(): v.decode() for n, v in pairs}
            if q.get("X-Amz-Algorithm") != "AWS4-HMAC-SHA256" or q.get("X-Amz-SignedHeaders") != "host":
                return "presign parameters"
            access, _, scope = q.get("X-Amz-Credential", "").partition("/")
            timestamp = q.get("X-Amz-Date", "")
            if access not in creds:
                return "unknown access key"
            secret, token = creds[access]
            if scope != "%s/%s/s3/aws4_request" % (timestamp[:8], region):
                return "scope"
            if token is not None and q.get("X-Amz-Security-Token") != token:
                return "token"
            rest = [(n, v) for n, v in pairs if n != b"X-Amz-Signature"]
            canonical = "\n".join(["GET" if self.command in ("GET", "HEAD") else self.command, canonical_uri,
                                   canonical_query(rest), "host:" + self.headers.get("Host", ""), "", "host",
                                   "UNSIGNED-PAYLOAD"])
            if not hmac.compare_digest(sign(secret, timestamp, region, canonical), q["X-Amz-Signature"]):
                return "signature"
            return None
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            return "no authorization"
        fields = {}
        for part in auth[len("AWS4-HMAC-SHA256 "):].split(","):
            k, _, v = part.strip().partition("=")
            fields[k] = v
        access, _, scope = fields.get("Credential", "").partition("/")
        timestamp = self.headers.get("x-amz-date", "")
        if access not in creds:
            return "unknown access key"
        secret, token = creds[access]
        if scope != "%s/%s/s3/aws4_request" % (timestamp[:8], region):
            return "scope"
        signed = fields.get("SignedHeaders", "").split(";")
        for required in ("host", "x-amz-date", "x-amz-content-sha256"):
            if required not in signed:
                return "unsigned " + required
        if token is not None and (self.headers.get("x-amz-security-token") != token or
                                  "x-amz-security-token" not in signed):
            return "token"
        payload = self.headers.get("x-amz-content-sha256", "")
        if payload != hashlib.sha256(body).hexdigest():
            return "payload hash"
        block = "".join("%s:%s\n" % (name, collapse(self.headers.get(name, ""))) for name in signed)
        canonical = "\n".join([self.command, canonical_uri, canonical_query(pairs), block, ";".join(signed), payload])
        if not hmac.compare_digest(sign(secret, timestamp, region, canonical), fields.get("Signature", "")):
            return "signature"
        return None

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

#-- - control -- -

    def control(self, path, body):
        if path == "/__fake/log" and self.command == "GET":
            with LOCK:
                out = json.dumps(STATE["log"]).encode()
            return self.reply(200, out, content_type="application/json")
        data = json.loads(body or b"{}")
        with LOCK:
            if path == "/__fake/setup":
                STATE["credentials"] = {c["accessKey"]: (c["secretKey"], c.get("sessionToken"))
                                        for c in data.get("credentials", [])}
                STATE["region"] = data.get("region", "us-east-1")
                for name in data.get("buckets", []):
                    STATE["buckets"].setdefault(name, {})
            elif path == "/__fake/fault":
                STATE["fault"] = data
            elif path == "/__fake/clear-fault":
                STATE["fault"] = None
            elif path == "/__fake/object":
                content = base64.b64decode(data.get("body", ""))
                STATE["buckets"].setdefault(data["bucket"], {})[data["key"]] = {
                    "body": content, "type": data.get("type", "application/octet-stream"),
                    "etag": '"%s"' % hashlib.md5(content).hexdigest()}
            elif path == "/__fake/page-size":
                STATE["page_size"] = data.get("size")
            elif path == "/__fake/clear-log":
                STATE["log"] = []
            else:
                return self.reply(404)
        return self.reply(204)

#-- - S3 -- -

    def handle_any(self):
        path, query = self.raw_path_query()
        body = self.read_body() if self.command in ("PUT", "POST", "DELETE") else b""
        if path.startswith("/__fake/"):
            return self.control(path, body)
        reason = self.verify(path, query, body)
        with LOCK:
            STATE["log"].append({
                "method": self.command, "path": path, "query": query,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": len(body), "verified": reason is None, "reason": reason,
            })
            fault = STATE["fault"]
            if fault is not None and fault.get("times") is not None:
                fault["times"] -= 1
                if fault["times"] <= 0:
                    STATE["fault"] = None
        if fault is not None:
            return self.apply_fault(fault)
        if reason is not None:
            return self.error(403, "SignatureDoesNotMatch")
        segments = path.split("/", 2)
        bucket = urllib.parse.unquote(segments[1]) if len(segments) > 1 else ""
        key = urllib.parse.unquote(segments[2]) if len(segments) > 2 else None
        if not bucket:
            return self.list_buckets(dict(query_pairs(query)))
        with LOCK:
            if bucket not in STATE["buckets"]:
                return self.error(404, "NoSuchBucket")
        if key == "" or key is None:
            if self.command == "GET":
                return self.list_objects(bucket, query_pairs(query))
            return self.error(405, "MethodNotAllowed")
        return self.object(bucket, key, body)

    def apply_fault(self, fault):
        if fault.get("delay"):
            time.sleep(float(fault["delay"]))
        if fault.get("announce") is not None:
            self.send_response(fault.get("status", 200))
            self.send_header("Content-Length", str(fault["announce"]))
            self.end_headers()
            self.wfile.flush()
            self.close_connection = True
            return
        body = fault.get("body", "").encode()
        if fault.get("fill") is not None:
            body = b"x" * int(fault["fill"])
        self.reply(int(fault.get("status", 200)), body, headers=fault.get("headers"))

    def list_buckets(self, q):
        with LOCK:
            names = sorted(STATE["buckets"])
        items = "".join("<Bucket><Name>%s</Name></Bucket>" % n for n in names)
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                "<Buckets>%s</Buckets></ListAllMyBucketsResult>" % items).encode()
        self.reply(200, body)

    def list_objects(self, bucket, pairs):
        q = {n.decode(): v.decode() for n, v in pairs}
        prefix = q.get("prefix", "")
        delimiter = q.get("delimiter", "")
        max_keys = int(q.get("max-keys", "1000"))
        with LOCK:
            if STATE["page_size"]:
                max_keys = min(max_keys, STATE["page_size"])
        start = q.get("continuation-token")
        after = base64.urlsafe_b64decode(start).decode() if start else None
        url = q.get("encoding-type") == "url"
        with LOCK:
            keys = sorted(k for k in STATE["buckets"][bucket] if k.startswith(prefix))
            objects = {k: STATE["buckets"][bucket][k] for k in keys}
        entries = []  # (sort key, kind, value)
        seen_prefixes = set()
        for k in keys:
            rest = k[len(prefix):]
            if delimiter and delimiter in rest:
                p = prefix + rest[:rest.index(delimiter) + len(delimiter)]
                if p not in seen_prefixes:
                    seen_prefixes.add(p)
                    entries.append((p, "prefix", p))
            else:
                entries.append((k, "key", k))
        if after is not None:
            entries = [e for e in entries if e[0] > after]
        page, more = entries[:max_keys], len(entries) > max_keys

        def enc(text):
            if url:
                return urllib.parse.quote(text, safe="/~")
            return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")

        parts = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                 "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">",
                 "<Name>%s</Name><Prefix>%s</Prefix><KeyCount>%d</KeyCount><MaxKeys>%d</MaxKeys>" % (
                     bucket, enc(prefix), len(page), max_keys)]
        if delimiter:
            parts.append("<Delimiter>%s</Delimiter>" % enc(delimiter))
        if url:
            parts.append("<EncodingType>url</EncodingType>")
        parts.append("<IsTruncated>%s</IsTruncated>" % ("true" if more else "false"))
        if more:
            token = base64.urlsafe_b64encode(page[-1][0].encode()).decode()
            parts.append("<NextContinuationToken>%s</NextContinuationToken>" % token)
        for _, kind, value in page:
            if kind == "key":
                o = objects[value]
                parts.append("<Contents><Key>%s</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
                             "<ETag>%s</ETag><Size>%d</Size><StorageClass>STANDARD</StorageClass></Contents>" % (
                                 enc(value), o["etag"].replace('"', "&quot;"), len(o["body"])))
            else:
                parts.append("<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" % enc(value))
        parts.append("</ListBucketResult>")
        self.reply(200, "".join(parts).encode())

    def object(self, bucket, key, body):
        with LOCK:
            store = STATE["buckets"][bucket]
            current = store.get(key)
            if_match = self.headers.get("If-Match")
            if_none = self.headers.get("If-None-Match")
            if self.command in ("PUT", "DELETE"):
                if if_none == "*" and current is not None:
                    return self.error(412, "PreconditionFailed")
                if if_match is not None and (current is None or current["etag"] != if_match):
                    return self.error(412, "PreconditionFailed")
            elif if_match is not None and current is not None and current["etag"] != if_match:
                return self.error(412, "PreconditionFailed")
            if self.command == "PUT":
                etag = '"%s"' % hashlib.md5(body).hexdigest()
                store[key] = {"body": body, "type": self.headers.get("Content-Type", "application/octet-stream"),
                              "etag": etag}
                return self.reply(200, headers={"ETag": etag})
            if self.command == "DELETE":
                store.pop(key, None)
                return self.reply(204)
        if current is None:
            return self.error(404, "NoSuchKey")
        headers = {"ETag": current["etag"], "Content-Length": str(len(current["body"]))}
        if self.command == "HEAD":
            self.send_response(200)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Type", current["type"])
            self.end_headers()
            return
        self.reply(200, current["body"], headers=headers, content_type=current["type"])

    do_GET = do_HEAD = do_PUT = do_DELETE = do_POST = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
