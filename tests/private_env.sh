#!/bin/sh
# Usage: private_env.sh DIR COMMAND [ARGS...]
# Runs COMMAND with a home and XDG folders of its own under DIR, and DIR as
# its runtime folder, so that a test writes nothing into the home of whoever
# runs the suite (backups, locks, settings, caches) and tests running side by
# side never meet at the per-user run lock.
d=$1
shift
mkdir -p "$d/home" "$d/state" "$d/config" "$d/cache" "$d/data" || exit 1
# A runtime folder must be its owner's alone; Qt warns about any other mode.
chmod 0700 "$d" || exit 1
HOME="$d/home" XDG_STATE_HOME="$d/state" XDG_CONFIG_HOME="$d/config" XDG_CACHE_HOME="$d/cache" \
  XDG_DATA_HOME="$d/data" XDG_RUNTIME_DIR="$d" exec "$@"
