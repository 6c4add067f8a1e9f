#!/bin/sh
# Fails unless the shared library defines exactly the C exports that its
# version script lists (scripts/export-list reads them).
set -eu
expected=$(sh "$2" "$3" | tr '\n' ' ' | sed 's/ $//')
actual=$(nm -D --defined-only "$1" | awk '{print $NF}' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual" >&2
  echo "expected: $expected" >&2
  exit 1
fi
echo "exports: $actual"
