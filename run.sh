#!/usr/bin/env bash
# Builds the release preset and runs what the product has so far.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j 2

echo "Tavorn status codes, as the control panel names them:"
build/release/tools/tavorn-status 0 0xE0000005 0xE0000090 0xE0000100 2 0xE000000A
