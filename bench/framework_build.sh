#!/usr/bin/env bash
# A React Email build: `build_framework` through the ipc-driver (process start, open_project and
# the build) against node running the same build script on the same input directly, with the
# driver's start-up alone as a third command; prints the ratios with and without it (limit 1.5).
# The fixture project's packages are tiny stand-ins written here, so the numbers show our
# overhead around node, not a framework's rendering time.
set -euo pipefail
source "$(dirname "$0")/common.bash"
driver="$LX_BUILD/tests/ipc-driver"
[[ -x $driver ]] || { echo "framework_build.sh: build first ($driver missing)" >&2; exit 1; }
command -v node >/dev/null || { echo "framework_build.sh: node is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
project="$work/project"
mkdir -p "$project/emails" "$project/node_modules/esbuild" "$project/node_modules/react" \
    "$project/node_modules/@react-email/render" "$work/home"
echo '{"name":"bench","dependencies":{"@react-email/render":"1.0.0"}}' >"$project/package.json"
for p in esbuild react @react-email/render; do
    echo "{\"name\":\"$p\",\"main\":\"index.js\"}" >"$project/node_modules/$p/package.json"
done
cat >"$project/node_modules/esbuild/index.js" <<'JS'
const fs = require('fs'), path = require('path');
exports.build = async (o) => ({ outputFiles: [{ text: fs.readFileSync(o.entryPoints[0], 'utf8') }],
  metafile: { inputs: { [path.relative(o.absWorkingDir, o.entryPoints[0])]: {} } } });
JS
echo 'exports.createElement = (type, props) => ({ type, props });' >"$project/node_modules/react/index.js"
echo 'exports.render = async (e) => e.type(e.props);' >"$project/node_modules/@react-email/render/index.js"
echo 'exports.default = (p) => `<p>Hello ${p.name}</p>`;' >"$project/emails/welcome.tsx"
revision=$(sha256sum "$project/emails/welcome.tsx" | cut -d' ' -f1)

request="{\"framework\":\"react_email\",\"path\":\"emails/welcome.tsx\",\"revision\":\"$revision\",\"fixtures\":[{\"name\":\"Ann\"},{\"name\":\"Bob\"}]}"
cat >"$work/driver-input" <<EOF
{"id":1,"window":"main","cmd":"open_project","args":{"root":"$project"}}
{"id":2,"window":"main","cmd":"build_framework","args":{"root":"$project","request":$request}}
EOF
echo "${request%\}},\"automatic\":false,\"drafts\":{}}" >"$work/input.json"
script=$(sed -n '/R"lxscript(/,/)lxscript"/p' "$LX_BUILD/generated/editor/framework_build_script.h" |
    sed '1s/.*R"lxscript(//; $s/)lxscript".*//')
export LX_FRAMEWORK_SCRIPT="$script"

head -n 1 "$work/driver-input" >"$work/startup-input"
env_home="env HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config XDG_CACHE_HOME=$work/home/cache"
json=$(mktemp)
trap 'rm -rf "$work" "$json"' EXIT
hyperfine --warmup 3 --min-runs 20 --export-json "$json" \
    "$env_home $driver < $work/driver-input > /dev/null" \
    "cd $project && rm -f $work/output.json && node --input-type=module --eval \"\$LX_FRAMEWORK_SCRIPT\" -- $work/input.json $work/output.json" \
    "$env_home $driver < $work/startup-input > /dev/null" >&2
python3 - "$json" <<'PY'
import json, sys
ours, node, start = (r["mean"] for r in json.load(open(sys.argv[1]))["results"])
print(f"build_framework (React Email), whole driver process: {ours*1000:.0f} ms vs node {node*1000:.0f} ms, ratio {ours/node:.2f}")
print(f"build_framework less the driver's start-up and open_project ({start*1000:.0f} ms): ratio {(ours-start)/node:.2f} (limit 1.50)")
PY
