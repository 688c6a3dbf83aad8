#!/usr/bin/env bash
# Installs what is missing, builds Parvelin and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake -S . -B build
cmake --build build -j"$(nproc)" --target parvelin
exec build/bin/parvelin
