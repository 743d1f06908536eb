#!/usr/bin/env python3
"""Writes the messages bench/eml_fields.sh reads into a folder.

Each hostile shape fills 32 MiB (the byte limit of a message): a header section behind a type the
parser reads through comments, blanks and folds, or behind a digest's untyped part; floods of
fields and of empty parts; one field folded over 8.4 million lines; parts behind boundaries the
parser converts to UTF-8; 1,000 nested boundaries in each spelling the parser reads, or sharing a
long beginning, under lines compared with all of them; 1,000 nested under one boundary, with lines
of blanks after it that the parser reads to their end for each (at 1 MiB too); parameter lists of
millions; fields of control bytes, which an answer escapes to six bytes each; a field of 31 MiB of
8-bit bytes. Beside them, two plain messages of the same size (a text body refused for its size,
an attachment read whole) and three large real ones: a MIME digest of 2,600 messages of 40 fields
each, a forward of 2,100 messages as attachments, and a 31 MiB digest of KOI8-R messages sent as
8-bit text, whose answer comes near its limit.
"""
import os
import random
import sys

LIMIT = 33554432


def fill(head, unit, tail, size=LIMIT):
    return head + unit * ((size - len(head) - len(tail)) // len(unit)) + tail


def shapes():
    fields = b"a:b\r\n"
    yield "plain", fill(b"Content-Type: text/plain\r\n\r\n", b"a" * 74 + b"\r\n", b"")
    yield "attachment", fill(
        b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
        b"--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment\r\n"
        b"Content-Transfer-Encoding: base64\r\n\r\n", b"QUJD" * 19 + b"\r\n", b"--b--\r\n")
    yield "flood", fill(b"", fields, b"Content-Type: text/plain\r\n\r\nhi\r\n")
    yield "digest part without a type", fill(
        b"Content-Type: multipart/digest; boundary=b\r\n\r\n--b\r\n\r\n", fields, b"\r\nhi\r\n--b--\r\n")
    for name, type in (("message/rfc822 (x)", b"message/rfc822 (x)"), ("(x) message/rfc822", b"(x) message/rfc822"),
                       ("message/ rfc822", b"message/ rfc822"),
                       ("type folded after the slash", b"message/\r\n rfc822")):
        yield name, fill(b"Content-Type: " + type + b"\r\n\r\n", fields, b"\r\nhi\r\n")
    yield "(x) multipart/mixed", fill(
        b"Content-Type: (x) multipart/mixed; boundary=b\r\n\r\n--b\r\n", fields, b"\r\nhi\r\n--b--\r\n")
    yield "comment holding ; boundary=", fill(
        b"Content-Type: multipart/mixed (; boundary=z); boundary=b\r\n\r\n--b\r\n", fields, b"\r\nhi\r\n--b--\r\n")
    yield "empty parts", fill(b"Content-Type: multipart/mixed; boundary=b\r\n\r\n", b"--b\r\n\r\n", b"--b--\r\n")
    yield "empty digest parts", fill(b"Content-Type: multipart/digest; boundary=b\r\n\r\n", b"--b\r\n\r\n",
                                     b"--b--\r\n")
    yield "Subject folded over 8.4M lines", fill(b"Subject: x\r\n", b" b\r\n",
                                                  b"Content-Type: text/plain\r\n\r\nhi\r\n")
    yield "Content-Type folded over 8.4M lines", fill(b"Content-Type: text/plain;\r\n", b" b\r\n", b"\r\nhi\r\n")
    # Boundaries the parser converts to UTF-8 before it splits on them.
    latin1 = b"--\xc3\xa9b"
    for name, declaration in (("Latin-1 boundary in quotes", b'boundary="\xe9b"'),
                              ("Latin-1 boundary unquoted", b"boundary=\xe9b"),
                              ("boundary*=iso-8859-1''%E9b", b"boundary*=iso-8859-1''%E9b")):
        yield name, fill(b"Content-Type: multipart/mixed; " + declaration + b"\r\n\r\n", latin1 + b"\r\n\r\n",
                         latin1 + b"--\r\n")
    # 1,000 nested multiparts whose boundaries are spelled in the ways the parser reads, then lines
    # that each are compared with all of them.
    for spelling in (b"boundary =", b"boundary(c)=", b"boundary*0=", b"boundary*=''", b"BOUNDARY="):
        yield f"1,000 nested, {spelling.decode()}b", fill(nested(spelling, b"b", 1000), b"--bZZZZZZZ\r\n", b"")
    # 1,000 nested boundaries sharing a beginning of 2,000 bytes, and lines that share it.
    prefix = b"p" * 2000
    yield "1,000 boundaries sharing 2,000 bytes", fill(nested(b"boundary=", prefix, 1000), b"--" + prefix + b"ZZ\r\n",
                                                        b"")
    # Long parameter lists.
    yield "Content-Type of 8.4M parameters", fill(b"Content-Type: text/plain", b";a=b", b"\r\n\r\nhi\r\n")
    sections, i = [], 0
    size = len(b"Content-Type: multipart/mixed\r\n\r\nhi\r\n")
    while True:
        section = b";boundary*%d=x" % i
        if size + len(section) > LIMIT:
            break
        sections.append(section)
        size += len(section)
        i += 1
    yield f"Content-Type of {i / 1e6:.1f}M RFC 2231 sections", (
        b"Content-Type: multipart/mixed" + b"".join(sections) + b"\r\n\r\nhi\r\n")
    # Parts whose Content-Type the parser reads itself for the reader (an RFC 2231 character set).
    yield "parts with RFC 2231 character sets", fill(b"Content-Type: multipart/mixed; boundary=b\r\n\r\n",
                                                     b"--b\r\nContent-Type: text/plain; charset*=utf-8''x\r\n\r\n",
                                                     b"--b--\r\n")
    # 1,000 multiparts nested under one boundary, then lines that start with it and hold blanks up to
    # a last letter: the parser reads each line to that letter once for every boundary it is inside.
    blank_lines = b"--a" + b" " * 1120 + b"x\r\n"
    for size, label in ((1 << 20, "1 MiB"), (LIMIT, "32 MiB")):
        yield f"1,000 nested boundary=a, --a + 1,120 blanks + x ({label})", fill(nested_alike(b"a", 1000),
                                                                              blank_lines, b"", size)
    # Control bytes, which an answer escapes to six bytes each.
    yield "99,864 fields of 336 control bytes", fill(b"", b"X: " + b"\x01" * 331 + b"\r\n",
                                                      b"Content-Type: text/plain\r\n\r\nhi\r\n")
    yield "Subject of 32 MiB control bytes", fill(b"Subject: ", b"\x01",
                                                   b"\r\nContent-Type: text/plain\r\n\r\nhi\r\n")
    # An answer near its limit: a field of 31 MiB of 8-bit bytes, each read as a replacement character
    # in the source's text (three bytes), or as Latin-1 in the header list (two).
    yield "Subject of 31 MiB 8-bit bytes", fill(b"Subject: ", b"\xe9", b"\r\nContent-Type: text/plain\r\n\r\nhi\r\n",
                                                31 << 20)


def nested_alike(boundary, levels):
    out = [b"Content-Type: multipart/mixed; boundary=" + boundary + b"\r\n\r\n"]
    for _ in range(1, levels):
        out.append(b"--" + boundary + b"\r\nContent-Type: multipart/mixed; boundary=" + boundary + b"\r\n\r\n")
    out.append(b"--" + boundary + b"\r\nContent-Type: text/plain\r\n\r\n")
    return b"".join(out)


def nested(spelling, prefix, levels):
    out = [b"Content-Type: multipart/mixed; " + spelling + prefix + b"0\r\n\r\n"]
    for i in range(1, levels):
        out.append(b"--" + prefix + b"%d\r\nContent-Type: multipart/mixed; " % (i - 1) + spelling + prefix +
                   b"%d\r\n\r\n" % i)
    out.append(b"--" + prefix + b"%d\r\nContent-Type: text/plain\r\n\r\n" % (levels - 1))
    return b"".join(out)


def message(rng, i):
    fields = [f"Received: from mx{h}.example.net (mx{h}.example.net [192.0.2.{h}])\r\n\tby relay{h}.example.org "
              f"with ESMTPS id {rng.getrandbits(48):012x}\r\n\tfor <list@example.org>; Mon, 2 Jun 2025 10:{h:02d}:00 +0000"
              for h in range(8)]
    fields += [f"From: Sender {i} <sender{i}@example.com>", "To: list@example.org",
               f"Subject: Re: thread {i % 97} =?utf-8?q?caf=C3=A9?=", f"Date: Mon, 2 Jun 2025 10:{i % 60:02d}:00 +0000",
               f"Message-ID: <{i}.{rng.getrandbits(32)}@example.com>", f"In-Reply-To: <{i - 1}@example.com>",
               f"References: <{i - 2}@example.com> <{i - 1}@example.com>", "MIME-Version: 1.0",
               "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: 8bit",
               "List-Id: <list.example.org>", "List-Unsubscribe: <mailto:leave@example.org>",
               "List-Post: <mailto:list@example.org>", "List-Help: <mailto:help@example.org>",
               "List-Archive: <https://example.org/archive>", "Precedence: list", f"X-Spam-Score: {rng.random():.3f}",
               "X-Mailer: Example Mailer 1.0", "Authentication-Results: example.org; spf=pass",
               f"DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=sel; bh={rng.getrandbits(128):032x}=;\r\n"
               f"\tb={rng.getrandbits(256):064x}",
               f"ARC-Seal: i=1; a=rsa-sha256; cv=none; d=example.org; s=arc; b={rng.getrandbits(128):032x}",
               "Return-Path: <bounce@example.com>", "Delivered-To: list@example.org",
               f"Thread-Index: {rng.getrandbits(64):016x}", "Content-Language: en-US", "Accept-Language: en-US",
               f"X-Originating-IP: [198.51.100.{i % 250}]", "Organization: Example", "User-Agent: Example/1.0",
               "X-Priority: 3", f"Sender: list-bounces+{i}@example.org", "Errors-To: list-owner@example.org"]
    assert len(fields) == 40
    body = f"Message {i}.\r\n" + "Some text of the message, caf\u00e9, in a line of ordinary length.\r\n" * 50
    return "\r\n".join(fields) + "\r\n\r\n" + body


def collection(rng, count, part_fields, type):
    out = ["From: Digest <digest@example.org>\r\nTo: you@example.com\r\nSubject: Many messages\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n--outer\r\n"
           f"Content-Type: {type}; boundary=\"inner\"\r\n\r\n"]
    for i in range(count):
        out.append("--inner\r\n" + part_fields(i) + "\r\n" + message(rng, i) + "\r\n")
    out.append("--inner--\r\n\r\n--outer\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe end, caf\u00e9.\r\n"
               "--outer\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>The end</p>\r\n--outer--\r\n")
    return "".join(out).encode()


def koi8_digest(rng, size):
    """A MIME digest of Russian messages in KOI8-R sent as 8-bit text, to `size` bytes."""
    words = "Привет как дела сегодня хорошая погода письмо рассылка новости читатели неделя".split()
    out = [b"From: Digest <digest@example.ru>\r\nTo: you@example.ru\r\nSubject: =?koi8-r?b?"
           b"8MnT2NPB?=\r\nMIME-Version: 1.0\r\nContent-Type: multipart/digest; boundary=\"d\"\r\n\r\n"]
    total, i = len(out[0]), 0
    end = b"--d--\r\n"
    while True:
        text = "\r\n".join(" ".join(rng.choice(words) for _ in range(10)) for _ in range(60))
        part = (f"--d\r\n\r\nFrom: Sender {i} <s{i}@example.ru>\r\nSubject: Message {i}\r\n"
                "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=koi8-r\r\n"
                "Content-Transfer-Encoding: 8bit\r\n\r\n").encode() + text.encode("koi8_r") + b"\r\n"
        if total + len(part) + len(end) > size:
            break
        out.append(part)
        total += len(part)
        i += 1
    out.append(end)
    return b"".join(out)


def real():
    rng = random.Random(147)
    # A real kind of message whose answer comes near its limit: its source's letters are each read
    # as a replacement character (three bytes).
    yield "KOI8-R 8-bit digest of 31 MiB", koi8_digest(rng, 31 << 20)
    yield "digest of 2,600 messages", collection(rng, 2600, lambda i: "Content-Type: message/rfc822\r\n",
                                                 "multipart/digest")
    yield "forward of 2,100 messages", collection(
        rng, 2100, lambda i: f"Content-Type: message/rfc822\r\nContent-Disposition: attachment; "
                             f"filename=\"message-{i}.eml\"\r\n", "multipart/mixed")


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "index.tsv"), "w") as index:
        for kind, messages in (("shape", shapes()), ("real", real())):
            for n, (name, data) in enumerate(messages):
                assert len(data) <= LIMIT, name
                file = f"{kind}-{n}.eml"
                with open(os.path.join(folder, file), "wb") as out:
                    out.write(data)
                index.write(f"{kind}\t{file}\t{name}\n")


if __name__ == "__main__":
    main()
