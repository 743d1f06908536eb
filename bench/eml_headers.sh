#!/usr/bin/env bash
# The .eml reader on megabyte headers of "=?" that never close, and of encoded words cycling through
# four character sets or through 281 labels of one set (also in a digest's part, which the parser
# decodes itself), against the same size of plain text (the eml_ benchmarks of lx_bench): the
# header list and the import may take at most three times the plain message's time (five for the
# cycling words). Words cycling through 281 sets of the C library, and through all of them, in a
# digest's part, hold to five times as well. Ratios past their limits are reported, not failed on:
# a loaded machine moves them.
set -euo pipefail
source "$(dirname "$0")/common.bash"
bench="$LX_BUILD/bench/lx_bench"
[[ -x $bench ]] || { echo "eml_headers.sh: build first ($bench missing)" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_filter='eml_' --benchmark_min_time=0.5 --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
benchmarks = json.load(open(sys.argv[1]))["benchmarks"]
times = {b["name"]: b["real_time"] for b in benchmarks}
counters = {b["name"]: b for b in benchmarks}
rows = [(road, ours, plain, words, 3) for road in ("headers", "decode")
        for ours, plain, words in (("eml_unclosed", "eml_plain", "1 MB of unclosed encoded words, one word"),
                                   ("eml_unclosed_words", "eml_plain_words",
                                    "1 MB of unclosed encoded words, blank between"))]
# Words cycling through four sets: in the Subject for the header list, in a part's
# Content-Description for the import. Each word of the header list costs two calls of the C
# library's converter, which puts it at two to four times plain text: it may take five.
rows += [(road, f"eml_charsets{size}", f"eml_plain_charsets{size}",
          f"{label} of encoded words cycling through four sets", 5)
         for road in ("subject", "decode") for size, label in (("_100k", "100 KB"), ("", "1 MB"))]
# Words cycling through 281 spellings of one set ("iso-8859-2-x1"...), which share one converter,
# in the Subject for the header list.
rows += [("subject", "eml_labels", "eml_plain_labels", "1 MB of encoded words cycling through 281 labels of one set",
          5)]
# The same words in the Subject of a digest's part, a section the parser reads and decodes itself,
# asking the module for each label and converter.
rows += [("digest", ours, plain, f"1 MB of encoded words cycling through {what}, in a digest part", 5)
         for ours, plain, what in (("eml_charsets", "eml_plain_charsets", "four sets"),
                                   ("eml_labels", "eml_plain_labels", "281 labels of one set"))]
# Words there cycling through 281 sets of the C library, and through every set it lists
# (`iconv -l`), whose converters the parse keeps while it runs (the goal is twice the plain text's
# time). One benchmark reads the words and the plain text in turns and gives each one's time.
rows += [("digest_sets", ours, None, f"1 MB of encoded words cycling through {what}, in a digest part", 5)
         for ours, what in (("eml_sets", "281 sets of the C library"), ("eml_all_sets", "every set of the C library"))]
for road, ours_name, plain_name, words, limit in rows:
    if plain_name is None:
        ours, plain = (counters[f"{road}/{ours_name}"][key] for key in ("words_ms", "plain_ms"))
    else:
        ours, plain = times[f"{road}/{ours_name}"], times[f"{road}/{plain_name}"]
    ratio = ours / plain
    verdict = "ok" if ratio <= limit else "OVER THE LIMIT"
    print(f"eml {road}, {words}: {ours:.1f} ms vs plain text "
          f"{plain:.1f} ms, ratio {ratio:.2f} (limit {limit}): {verdict}")
PY
