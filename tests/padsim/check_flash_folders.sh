#!/usr/bin/env bash
# Usage: check_flash_folders.sh PADSIM DIR
# --flash makes the folders above a missing flash file (and a missing folder
# for several pads' files), 0755 less the umask; a flash file it cannot make
# or open ends padsim before the command, with the errno.
set -u
padsim=$1
d=$2
rm -rf "$d" && mkdir -p "$d" || exit 1
umask 022
failed=0
fail() { echo "$*" >&2; failed=1; }

# One pad: its file two folders down.
out=$("$padsim" --flash "$d/one/two/flash.bin" -- true 2>&1) || fail "one pad: exit $?: $out"
[ "$(stat -c %s "$d/one/two/flash.bin" 2>/dev/null)" = 65536 ] || fail "one pad: no 64 KiB flash file"
[ -f "$d/one/two/flash.bin.state" ] || fail "one pad: no state file"
for folder in "$d/one" "$d/one/two"; do
    [ "$(stat -c %a "$folder" 2>/dev/null)" = 755 ] || fail "$folder: mode $(stat -c %a "$folder" 2>&1), not 755"
done

# Several pads: the folder that --flash names, and the one above it.
out=$("$padsim" --pads 2 --flash "$d/up/pads" -- true 2>&1) || fail "two pads: exit $?: $out"
for port in 1-1.1 1-1.2; do
    [ "$(stat -c %s "$d/up/pads/$port.bin" 2>/dev/null)" = 65536 ] || fail "two pads: no flash file for $port"
done

# A folder that cannot be made (a name longer than any file system takes),
# and a file where a folder must be: padsim says which and why, and the
# command is not started.
long=$(printf 'x%.0s' $(seq 300))
: >"$d/file"
check_refused() { # FLASH EXPECTED
    out=$("$padsim" --flash "$1" -- touch "$d/ran" 2>&1)
    status=$?
    [ $status -eq 1 ] || fail "$1: exit $status, not 1: $out"
    [[ $out == *"$2"* ]] || fail "$1: said: $out (expected: $2)"
    [ ! -e "$d/ran" ] || fail "$1: the command ran"
}
check_refused "$d/new/$long/flash.bin" "cannot make the folder $d/new/$long: ENAMETOOLONG"
check_refused "$d/file/sub/flash.bin" "flash.bin: cannot open it: ENOTDIR"
exit $failed
