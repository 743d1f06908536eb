#!/usr/bin/env bash
# The MCP server's `list_project_files` (a whole process: start, one request, reply, exit) against
# `rg --files` on the generated 50,000-file project.
set -euo pipefail
source "$(dirname "$0")/common.bash"
tree=$(lx_project_corpus 50000 5000)
request=$(mktemp)
trap 'rm -f "$request"' EXIT
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_project_files","arguments":{}}}' >"$request"
lx_compare "mcp list_project_files (50,000 files)" 0.7 "$LX_BUILD/lanternix --mcp $tree < $request" \
    "rg --files $tree" shell
