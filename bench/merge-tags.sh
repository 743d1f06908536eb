#!/usr/bin/env bash
# Merge-tag conversion (klaviyo to brevo) of files of 0.5, 1 and 2 MB holding "{{ person.x }}" tags
# (about 150,000 in the 2 MB file), each as a whole process beside GNU sed making the same
# substitution on the same file. The 2 MB conversion may take at most sed's time, and the three
# sizes must grow linearly (2 MB at most five times 0.5 MB).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD:-build}
[[ $build = /* ]] || build="$root/$build"
tool="$build/bench/lx_merge_tags"
[[ -x $tool ]] || { echo "merge-tags.sh: build first ($tool missing)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for n in 500000 1000000 2000000; do
    python3 -c "
import sys
n = int(sys.argv[1]); tag = '{{ person.x }}'
text = (tag * (n // len(tag) + 1))[:n - 10]
open(sys.argv[2], 'w').write(text[:text.rfind('}}') + 2].ljust(n, ' '))" "$n" "$work/tags-$n"
done
[[ $("$tool" klaviyo brevo "$work/tags-2000000" | sha256sum) == \
   $(sed 's/{{ person\.\([A-Za-z_][A-Za-z0-9_.]*\) }}/{{ params.\1 }}/g' "$work/tags-2000000" | sha256sum) ]] ||
    { echo "merge-tags.sh: the conversion and sed disagree" >&2; exit 1; }
out="$work/times.json"
hyperfine --style basic --warmup 2 --runs "${RUNS:-10}" -N --export-json "$out" \
    -n "ours 500000" "$tool klaviyo brevo $work/tags-500000" \
    -n "ours 1000000" "$tool klaviyo brevo $work/tags-1000000" \
    -n "ours 2000000" "$tool klaviyo brevo $work/tags-2000000" \
    -n "sed 2000000" "sed 's/{{ person\.\([A-Za-z_][A-Za-z0-9_.]*\) }}/{{ params.\1 }}/g' $work/tags-2000000" >/dev/null
python3 - "$out" <<'PY'
import json, sys
t = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
for n in (500000, 1000000, 2000000):
    print(f"merge-tags {n}: {t[f'ours {n}'] * 1e3:.1f} ms")
ratio = t["ours 2000000"] / t["sed 2000000"]
growth = t["ours 2000000"] / t["ours 500000"]
print(f"merge-tags 2 MB: ours / sed = {ratio:.2f} (limit 1.00); 2 MB / 0.5 MB = {growth:.2f} (limit 5.00)")
sys.exit(0 if ratio <= 1 and growth <= 5 else 1)
PY
