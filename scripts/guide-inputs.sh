#!/bin/sh
# Writes the inputs of a family guide's worked chain into a folder:
#   scripts/guide-inputs.sh FAMILY DIR
# (scripts/guide_inputs.py lists the families and what each needs). PYTHON
# names the python3 to run it with, one with numpy and pysam.
py=${PYTHON:-python3}
if ! command -v "$py" >/dev/null 2>&1; then
    # The first set-up command installs only what the demo needs.
    echo "guide-inputs: $py not found: the guides' inputs need python3 with numpy and pysam;" \
         "./scripts/install-deps.sh (without --run) installs them, or set PYTHON to a python3 that has them" >&2
    exit 1
fi
exec "$py" -B "$(dirname "$0")/guide_inputs.py" "$@"
