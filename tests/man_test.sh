#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The man pages render without a single warning, and the layer's page names and describes
# every function of the header.
#   man_test.sh SOURCE_DIR
set -uo pipefail
src=$1
if ! command -v groff >/dev/null; then
  echo "SKIPPED: groff is missing (Debian package groff-base)"
  exit 77
fi
failures=0
for page in "$src"/docs/*.[1-8]; do
  if ! warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1) || [[ -n $warnings ]]; then
    echo "FAIL: $page:"
    echo "$warnings"
    failures=$((failures + 1))
  fi
done
name=$(sed -n '/^\.SH NAME/,/^\.SH/p' "$src/docs/rs232.3")
for fn in $(sed -n 's/^RS232_API .*\(RS232_[A-Za-z0-9_]*\)(.*/\1/p' "$src/include/rs232.h"); do
  if [[ $name != *"\\%$fn,"* && $name != *"\\%$fn \\-"* ]]; then
    echo "FAIL: $fn is not in the NAME section of rs232.3"
    failures=$((failures + 1))
  fi
  if ! grep -q "^\.SS .*\b$fn()" "$src/docs/rs232.3"; then
    echo "FAIL: rs232.3 has no section for $fn()"
    failures=$((failures + 1))
  fi
done
((failures == 0)) || exit 1
echo "the man pages render without warnings and name every function"
