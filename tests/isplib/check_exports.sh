#!/bin/sh
# Fails unless the shared library defines exactly its C exports: the eight
# that the flasher has always called, and the stop of a call under way.
set -eu
expected="ReadFlash SetMessageHandler Test USBDownload165 USBExitIsp USBMassErase165 USBReconnect USBStopAtNextPage USBVerify165"
actual=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual" >&2
  echo "expected: $expected" >&2
  exit 1
fi
echo "exports: $actual"
