#!/bin/sh
# Usage: no_display_test.sh PADFLASH
# The window program where no display can be had ends at once with exit
# status 1 and one line on standard error saying so: with no display named
# at all, and with an X display named that no server answers.
padflash=$1
failed=0
# The private folder that tests/private_env.sh gives.
cd "${XDG_RUNTIME_DIR:?run me under tests/private_env.sh}" || exit 1

# expect NAME COMMAND...: exit status 1, nothing on standard output, and
# exactly one line on standard error, saying that no display was found.
expect() {
    name=$1
    shift
    "$@" >out.txt 2>err.txt
    status=$?
    lines=$(wc -l <err.txt)
    if [ "$status" -ne 1 ] || [ -s out.txt ] || [ "$lines" -ne 1 ] || ! grep -q '^padflash: no display found' err.txt; then
        echo "FAIL $name: exit status $status, $lines line(s) on standard error:"
        cat err.txt out.txt
        failed=1
    else
        echo "ok $name: $(cat err.txt)"
    fi
}

expect "no display named" env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET -u QT_QPA_PLATFORM "$padflash"
expect "X display that no server answers" env -u WAYLAND_DISPLAY -u WAYLAND_SOCKET QT_QPA_PLATFORM=xcb \
    DISPLAY=:4242 XAUTHORITY=/nonexistent "$padflash"
exit $failed
