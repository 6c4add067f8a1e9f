#!/usr/bin/env bash
# Usage: check_version.sh VERSION PROGRAM...
# Every program answers --version and -V with "NAME VERSION" (the version of
# project()) and exit 0, and --help with exit 0, all without a display: the
# window must not reach Qt for them (it would abort without one).
set -u
version=$1
shift
failed=0
for program in "$@"; do
    name=$(basename "$program")
    for option in --version -V; do
        out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" "$option" 2>&1)
        status=$?
        if [ $status -ne 0 ] || [ "$out" != "$name $version" ]; then
            echo "$name $option: exit $status, said: $out (expected: $name $version)" >&2
            failed=1
        fi
    done
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --help 2>&1)
    status=$?
    if [ $status -ne 0 ] || [[ $out != *usage:* ]]; then
        echo "$name --help: exit $status, said: $out" >&2
        failed=1
    fi
done
exit $failed
