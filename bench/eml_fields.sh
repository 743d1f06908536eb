#!/usr/bin/env bash
# Reading e-mail costs what the MIME parser builds, however the message is shaped. Messages of 32 MiB
# (the byte limit) that hide header sections behind types written with comments, blanks and folds
# or behind a digest's untyped parts, floods of fields and of empty parts, and one field folded over
# 8.4 million lines, each read by the three roads: the header list (`email_headers`), the source
# import (`parse_eml_source`) and a file opened from the desktop. Each should be answered or
# refused within twice the time a plain 32 MiB message takes on the same road (one whose text body
# is refused for its size, as the issue measured it; one with an attachment read whole is shown
# too), and within 500 MB. Python's e-mail parser reads each file as the reference, in the same
# run. A digest of 2,600 messages and a forward of 2,100 are read whole, equal to what Python
# reads. Times are the median of LX_EML_RUNS runs (3) of a whole process, peaks its resident set.
# Timings are reported, not judged: the script fails only when an answer is wrong.
set -euo pipefail
source "$(dirname "$0")/common.bash"
tool="$LX_BUILD/bench/lx_eml_fields"
[[ -x $tool ]] || { echo "eml_fields.sh: build first ($tool missing)" >&2; exit 1; }
python=$(python3 -c "import sys; print(sys.executable)")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" "$LX_REPO/bench/tools/eml_messages.py" "$work"
runs=${LX_EML_RUNS:-3}

# "milliseconds megabytes" of one run of a command, whatever its exit status; its output in $work/out.
timed() {
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out" 2>/dev/null || true
    tail -n 1 "$work/time" | awk '{printf "%.0f %.1f\n", $1 * 1000, $2 / 1024}'
}
# The median time and the largest peak of $runs runs.
median() {
    local all=()
    for ((i = 0; i < runs; i++)); do all+=("$(timed "$@")"); done
    printf '%s\n' "${all[@]}" | sort -n | awk -v n="$runs" '{t[NR] = $1; if ($2 > m) m = $2} END {print t[int((n + 1) / 2)], m}'
}

status=0
results="$work/results.tsv"
while IFS=$'\t' read -r kind file name; do
    read -r py_ms py_mb < <(timed "$python" "$LX_REPO/bench/tools/eml_reference.py" "$work/$file")
    cp "$work/out" "$work/reference.json"
    for road in headers source file; do
        read -r ms mb < <(median "$tool" "$road" "$work/$file")
        answer=$("$python" - "$work/out" "$work/reference.json" "$kind" "$road" <<'PY'
import json, sys
out, reference, kind, road = sys.argv[1:5]
try:
    ours = json.load(open(out))
except ValueError:
    print("BROKEN ANSWER"); sys.exit()
if isinstance(ours, dict) and "error" in ours:
    print(f"refused: {ours['error']}"); sys.exit()
if isinstance(ours, dict) and ours.get("kind") == "error":
    print(f"refused: {ours['reason']}"); sys.exit()
if road == "headers":
    answer = f"{len(ours)} fields"
else:
    answer = f"read, text {len(ours['text'] or '')} chars"
if kind == "real":
    python = json.load(open(reference))
    if road == "headers":
        same = [f["name"].lower() for f in ours] == [name.lower() for name in python["fields"]]
    else:
        same = ours["text"] == python["text"] and ours["html"] == python["html"]
    answer += ", as Python reads it" if same else ", NOT AS PYTHON READS IT"
print(answer)
PY
)
        [[ $answer == BROKEN* || $answer == *NOT\ AS* || ($kind == real && $answer == refused*) ]] && status=1
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$name" "$road" "$ms" "$mb" "$answer" "$py_ms" "$py_mb" >>"$results"
    done
done <"$work/index.tsv"

"$python" - "$results" <<'PY'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
plain = {road: int(ms) for kind, name, road, ms, *_ in rows if name == "plain"}
attachment = {road: int(ms) for kind, name, road, ms, *_ in rows if name == "attachment"}
print("| message | road | ours ms | ours MB | answer | vs plain | vs attachment | within 2x plain, 500 MB "
      "| Python ms | Python MB | ours / Python |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
for kind, name, road, ms, mb, answer, py_ms, py_mb in rows:
    ms, mb, py_ms = int(ms), float(mb), int(py_ms)
    ratio = ms / max(plain[road], 1)
    verdict = "yes" if kind == "real" or name in ("plain", "attachment") or (ratio <= 2 and mb <= 500) else "NO"
    if kind == "real" or name in ("plain", "attachment"):
        verdict = "-"
    print(f"| {name} | {road} | {ms} | {mb:.0f} | {answer} | {ratio:.2f} | {ms / max(attachment[road], 1):.2f} "
          f"| {verdict} | {py_ms} | {float(py_mb):.0f} | {ms / max(py_ms, 1):.2f} |")
PY
exit $status
