#!/usr/bin/env bash
# Installs the pinned MCP SDK for the client test with `npm ci`, unless node_modules already holds
# exactly what package-lock.json pins.
set -euo pipefail
cd "$(dirname "$0")"
stamp=node_modules/.lanternix-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
    exit 0
fi
npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
printf '%s\n' "$want" > "$stamp"
