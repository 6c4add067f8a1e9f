#!/bin/sh
# Fails unless the shared library defines exactly the eight C exports.
set -eu
expected="ReadFlash SetMessageHandler Test USBDownload165 USBExitIsp USBMassErase165 USBReconnect USBVerify165"
actual=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual" >&2
  echo "expected: $expected" >&2
  exit 1
fi
echo "exports: $actual"
