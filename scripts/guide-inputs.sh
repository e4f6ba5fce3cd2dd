#!/bin/sh
# Writes the inputs of a family guide's worked chain into a folder:
#   scripts/guide-inputs.sh FAMILY DIR
# (scripts/guide_inputs.py lists the families and what each needs). PYTHON
# names the python3 to run it with, one with numpy and pysam.
exec "${PYTHON:-python3}" -B "$(dirname "$0")/guide_inputs.py" "$@"
