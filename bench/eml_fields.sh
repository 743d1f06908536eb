#!/usr/bin/env bash
# Reading e-mail costs what the MIME parser builds and no more processor time than its budget,
# however the message is shaped. Messages of 32 MiB (the byte limit) that hide header sections
# behind types written with comments, blanks and folds or behind a digest's untyped parts, floods
# of fields and of empty parts, one field folded over 8.4 million lines, parts behind boundaries the
# parser converts to UTF-8, nested boundaries in every spelling the parser reads or sharing a long
# beginning, a thousand nested under one boundary with lines of blanks after it (at 1 MiB and 32
# MiB), parameter lists of millions, fields of control bytes and a field of 31 MiB of 8-bit bytes,
# each read by the three roads: the header list (`email_headers`), the source import
# (`parse_eml_source`) and a file opened from the desktop. Each should be answered or refused within
# three times the processor time a 32 MiB message read whole (one with an attachment) takes on the
# same road in the same run, plus a second, and within 500 MB. Python's e-mail parser reads each
# file as the reference, in the same run, for at most LX_EML_PYTHON_SECONDS (60). A digest of 2,600
# messages, a forward of 2,100 and a 31 MiB digest of KOI8-R messages sent as 8-bit text (an answer
# near its limit) are read whole, equal to what Python reads. Times are the median of LX_EML_RUNS
# runs (3) of a whole process, peaks its resident set. Timings are reported, not judged: the script
# fails only when an answer is wrong.
set -euo pipefail
source "$(dirname "$0")/common.bash"
tool="$LX_BUILD/bench/lx_eml_fields"
[[ -x $tool ]] || { echo "eml_fields.sh: build first ($tool missing)" >&2; exit 1; }
python=$(python3 -c "import sys; print(sys.executable)")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" "$LX_REPO/bench/tools/eml_messages.py" "$work"
runs=${LX_EML_RUNS:-3}

python_seconds=${LX_EML_PYTHON_SECONDS:-60}

# "milliseconds megabytes cpu-milliseconds" of one run of a command, whatever its exit status; its
# output in $work/out.
timed() {
    /usr/bin/time -f '%e %M %U %S' -o "$work/time" "$@" >"$work/out" 2>/dev/null || true
    tail -n 1 "$work/time" | awk '{printf "%.0f %.1f %.0f\n", $1 * 1000, $2 / 1024, ($3 + $4) * 1000}'
}
# The median time, the largest peak and the median processor time of $runs runs.
median() {
    local all=()
    for ((i = 0; i < runs; i++)); do all+=("$(timed "$@")"); done
    local time peak cpu
    time=$(printf '%s\n' "${all[@]}" | awk '{print $1}' | sort -n | sed -n "$(((runs + 1) / 2))p")
    peak=$(printf '%s\n' "${all[@]}" | awk '{print $2}' | sort -n | tail -n 1)
    cpu=$(printf '%s\n' "${all[@]}" | awk '{print $3}' | sort -n | sed -n "$(((runs + 1) / 2))p")
    echo "$time $peak $cpu"
}

status=0
results="$work/results.tsv"
while IFS=$'\t' read -r kind file name; do
    read -r py_ms py_mb _ < <(timed timeout "$python_seconds" "$python" "$LX_REPO/bench/tools/eml_reference.py" "$work/$file")
    cp "$work/out" "$work/reference.json"
    for road in headers source file; do
        read -r ms mb cpu < <(median "$tool" "$road" "$work/$file")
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
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$name" "$road" "$ms" "$mb" "$answer" "$py_ms" "$py_mb" "$cpu" \
            >>"$results"
    done
done <"$work/index.tsv"

"$python" - "$results" "$python_seconds" <<'PY'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
python_limit = int(sys.argv[2]) * 1000
control = {road: int(cpu) for kind, name, road, ms, mb, answer, py_ms, py_mb, cpu in rows if name == "attachment"}
print("| message | road | ours ms | ours CPU ms | ours MB | answer | CPU vs read whole | within 3x + 1 s, 500 MB "
      "| Python ms | Python MB | ours / Python |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
for kind, name, road, ms, mb, answer, py_ms, py_mb, cpu in rows:
    ms, mb, py_ms, cpu = int(ms), float(mb), int(py_ms), int(cpu)
    ratio = cpu / max(control[road], 1)
    verdict = "yes" if cpu <= 3 * control[road] + 1000 and mb <= 500 else "NO"
    if kind == "real" or name in ("plain", "attachment"):
        verdict = "-"
    python = f"> {python_limit}" if py_ms >= python_limit - 500 else str(py_ms)
    print(f"| {name} | {road} | {ms} | {cpu} | {mb:.0f} | {answer} | {ratio:.2f} | {verdict} | {python} "
          f"| {float(py_mb):.0f} | {ms / max(py_ms, 1):.2f} |")
PY
exit $status
