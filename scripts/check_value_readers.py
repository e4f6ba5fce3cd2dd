#!/usr/bin/env python3
"""Checks, on the built objects, that the raw text of a VCF INFO or FORMAT
value is reached only where it is read through the one value rule
(readdata/vcf/VcfNumber.h) or copied whole for a reason the table gives.

The raw accessors are the field walk of a cached record
(EventFieldIterator), the value lists of a record copied into a
VariantContext (infoValues, formatValues) and the copy that keeps every
value's text unread (fillVariantContext). Every object of the build that
references one of them (nm -u) must be compiled from a module the table
names; the row says how that module reads each number (through which of the
rule's readers), or why the text it takes is no number. A macro, an alias, a
wrapper template or a pointer to the accessor reaches the same symbol.

Fails, as check_symbols.py does, when it reads no objects or too few, when a
row names a module that no longer references an accessor, and when no
object references any accessor (nothing judged).
usage: check_value_readers.py BUILD_DIR [--list]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_symbols  # noqa: E402

VALUE_GROUPS = [
    ("values", "reaches the raw text of a VCF INFO or FORMAT value", set(),
     [r"^EventFieldIterator::(?:reset|next)\(", r"^infoValues\(", r"^formatValues\(", r"^fillVariantContext\("]),
]

# The modules that reach raw values, each with how it reads them. A row's
# key is a source below variant/src.
VALUE_TABLE = []


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    if len(args) != 1:
        print(__doc__.strip().splitlines()[-1])
        return 2
    check_symbols.RULES["values"] = (VALUE_GROUPS, VALUE_TABLE)
    return check_symbols.main([argv[0], "values", args[0]] + [a for a in argv[1:] if a.startswith("--")])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
