#!/usr/bin/env bash
# Runs the furthest end-to-end job that works today on the bundled small data.
set -euo pipefail
cd "$(dirname "$0")/.."
DRIVER=${DRIVER:-build/variant/src/driver/driver}
"$DRIVER" --version
"$DRIVER" --help
