# Helpers shared by bench/*.sh (sourced, not run on its own).
# BUILD: the build folder (default build); LX_SHARED: the shared folder holding bench/make-project.py
# (default: the folder "shared" beside the repository); LX_BENCH_CORPUS: where corpora are kept.

LX_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LX_BUILD=$(cd "$LX_REPO" && realpath -m "${BUILD:-build}")
LX_SHARED=${LX_SHARED:-$LX_REPO/../shared}
LX_BENCH_CORPUS=${LX_BENCH_CORPUS:-${TMPDIR:-/tmp}/lanternix-bench}

# Prints the path of the generated e-mail project with the given file and folder counts, making it
# once (the generator is deterministic, so a finished corpus is reused).
lx_project_corpus() {
    local files=$1 folders=$2
    local dest="$LX_BENCH_CORPUS/project-$files-$folders"
    if [[ ! -f "$dest.done" ]]; then
        rm -rf "$dest"
        mkdir -p "$LX_BENCH_CORPUS"
        python3 "$LX_SHARED/bench/make-project.py" "$dest" --files "$files" --folders "$folders" >&2
        touch "$dest.done"
    fi
    printf '%s\n' "$dest"
}

# lx_compare LABEL LIMIT OURS REFERENCE [shell]: times both commands in one hyperfine run and prints
# the ratio of the mean wall times, ours over the reference, with the limit it should stay under.
# With "shell" both run through the shell (for redirections; hyperfine subtracts the shell's own
# start-up), otherwise they are started directly. LX_WARMUP and LX_MIN_RUNS (3 and 20) may be set
# lower for a pair that takes seconds a run.
lx_compare() {
    local label=$1 limit=$2 ours=$3 reference=$4 mode=${5:-}
    local json
    local direct=(-N)
    [[ "$mode" == shell ]] && direct=()
    json=$(mktemp)
    hyperfine "${direct[@]}" --warmup "${LX_WARMUP:-3}" --min-runs "${LX_MIN_RUNS:-20}" --export-json "$json" \
        "$ours" "$reference" >&2
    python3 - "$json" "$label" "$limit" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
ours, ref = runs[0]["mean"], runs[1]["mean"]
ratio = ours / ref
verdict = "ok" if ratio <= float(sys.argv[3]) else "OVER THE LIMIT"
print(f"{sys.argv[2]}: {ours*1000:.1f} ms vs {ref*1000:.1f} ms, ratio {ratio:.2f} (limit {sys.argv[3]}): {verdict}")
PY
    rm -f "$json"
}
