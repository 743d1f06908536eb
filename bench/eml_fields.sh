#!/usr/bin/env bash
# A message of 32 MiB made of 6,710,847 header fields "a:b" (under the byte limit), read by each
# road: the header list (`email_headers`), the source import (`parse_eml_source`) and a file opened
# from the desktop. Each is refused at once, well within a second and a small multiple of the input
# in memory (limits 1,000 ms and 300 MB). A message of the same shape at the limit on one section's
# fields, answered whole, for scale. Python's e-mail parser reads both as the reference: whole
# processes, time and peak resident set of one run each (python reads the large one whole, which
# takes it minutes and about a gigabyte).
set -euo pipefail
source "$(dirname "$0")/common.bash"
tool="$LX_BUILD/bench/lx_eml_fields"
[[ -x $tool ]] || { echo "eml_fields.sh: build first ($tool missing)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'PY'
import sys
body = b"Content-Type: text/plain\r\n\r\nhi\r\n"
with open(f"{sys.argv[1]}/flood.eml", "wb") as out:
    out.write(b"a:b\r\n" * 6710847 + body)
with open(f"{sys.argv[1]}/limit.eml", "wb") as out:
    out.write(b"a:b\r\n" * 9999 + body)
PY
per_call="$work/time"
timed() { # milliseconds and peak resident set (MB) of one run, whatever its exit status
    /usr/bin/time -f '%e %M' -o "$per_call" "$@" >"$work/out" 2>/dev/null || true
    tail -n 1 "$per_call" | python3 -c "import sys; s, kb = sys.stdin.read().split(); print(f'{float(s)*1000:.0f} {int(kb)/1024:.1f}')"
}
reference='import email, sys; message = email.message_from_binary_file(open(sys.argv[1], "rb")); print(len(message))'
status=0
for message in flood limit; do
    file="$work/$message.eml"
    size=$(stat -c %s "$file")
    read -r py_ms py_mb < <(timed python3 -c "$reference" "$file")
    for road in headers source file; do
        read -r ms mb < <(timed "$tool" "$road" "$file")
        answer=$(head -c 80 "$work/out")
        verdict=ok
        if [[ $message == flood ]] && { ((ms > 1000)) || python3 -c "import sys; sys.exit(not $mb > 300)"; }; then
            verdict="OVER THE LIMIT"
            status=1
        fi
        echo "eml fields, $message ($size bytes), $road: $ms ms, peak $mb MB (limits 1,000 ms, 300 MB for the flood): $verdict; answer ${answer}…; python3 email: $py_ms ms, peak $py_mb MB"
    done
done
exit $status
