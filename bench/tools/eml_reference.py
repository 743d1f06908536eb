#!/usr/bin/env python3
"""Reads a message with Python's e-mail parser as the .eml import reads it, for bench/eml_fields.sh:
the top-level field names, and the first plain-text and HTML bodies that are not attachments,
found depth-first without going into attached messages. Prints them as JSON."""
import email
import json
import sys


def leaves(part):
    if part.get_content_maintype() == "multipart":
        for child in part.get_payload():
            yield from leaves(child)
    elif part.get_content_maintype() != "message":
        yield part


def body(part):
    payload = part.get_payload(decode=True) or b""
    return payload.decode(part.get_content_charset() or "us-ascii", "replace")


with open(sys.argv[1], "rb") as source:
    message = email.message_from_binary_file(source)
found = {"fields": [name for name, _ in message.items()], "text": None, "html": None}
for part in leaves(message):
    if (part.get_content_disposition() or "") == "attachment":
        continue
    kind = {"text/plain": "text", "text/html": "html"}.get(part.get_content_type())
    if kind and found[kind] is None:
        found[kind] = body(part)
print(json.dumps(found))
