#!/usr/bin/env bash
# Node.js and the benchmark peers (bench/package.json). Only `make bench` needs them.
set -euo pipefail
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then as_root=(); else as_root=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi
cd "$(dirname "$0")/../bench"
npm ci --no-audit --no-fund --silent
