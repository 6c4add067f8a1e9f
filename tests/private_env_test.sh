#!/bin/sh
# Usage: private_env_test.sh PRIVATE_ENV DIR
# The runtime folder that private_env.sh gives is its owner's alone (Qt
# warns about any other mode), even where DIR was made open before.
env=$1
d=$2
rm -rf "$d" && mkdir -p "$d" && chmod 0755 "$d" || exit 1
mode=$("$env" "$d" sh -c 'stat -c %a "$XDG_RUNTIME_DIR"') || exit 1
if [ "$mode" != 700 ]; then
  echo "FAIL: the runtime folder has mode $mode, not 700"
  exit 1
fi
echo "ok: the runtime folder has mode 700"
