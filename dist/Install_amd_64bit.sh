#!/bin/sh
# Lets the user at the seat reach the gamepad without root: installs
# 60-padflash.rules (found beside this script) into udev's rules directory,
# has udev reload its rules and apply them to the devices already plugged in,
# and says what it did. Asks for root through pkexec (with a display) or sudo.
#
# PADFLASH_UDEV_RULES_DIR names another rules directory (default
# /etc/udev/rules.d). When the padflash package has installed the rules
# already (PADFLASH_PACKAGED_RULES, default
# /usr/lib/udev/rules.d/60-padflash.rules), it says so and does nothing: a
# copy in /etc would shadow the package's file and outlive its removal.
set -u

rules_name=60-padflash.rules
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd) || exit 1
source_file="$here/$rules_name"
target_dir=${PADFLASH_UDEV_RULES_DIR:-/etc/udev/rules.d}
target_file="$target_dir/$rules_name"
packaged_file=${PADFLASH_PACKAGED_RULES:-/usr/lib/udev/rules.d/$rules_name}
packaged_file=${PADFLASH_PACKAGED_RULES:-/usr/lib/udev/rules.d/$rules_name}

say() {
    printf '%s\n' "$*"
    # Started from the flasher there is no terminal that shows the line above.
    if [ ! -t 1 ] && command -v notify-send >/dev/null 2>&1; then
        notify-send "padflash" "$*" >/dev/null 2>&1 || :
    fi
}

if [ -e "$packaged_file" ] && [ "$packaged_file" != "$target_file" ]; then
    say "The udev rules are installed already ($packaged_file, from the padflash package): nothing to do."
    exit 0
fi

if [ -e "$packaged_file" ] && [ "$packaged_file" != "$target_file" ]; then
    say "The udev rules are installed already ($packaged_file, from the padflash package): nothing to do."
    exit 0
fi

if [ ! -r "$source_file" ]; then
    say "Cannot read $source_file: nothing was installed."
    exit 1
fi

# What runs as root; its exit code tells how far it got. The quotes keep
# "$1" and "$2" for the shell that runs it.
# shellcheck disable=SC2016
steps='install -D -m 0644 -- "$1" "$2" || exit 20
command -v udevadm >/dev/null 2>&1 || exit 21
udevadm control --reload-rules || exit 22
udevadm trigger --action=change --subsystem-match=hidraw --subsystem-match=usb || exit 23'

if [ "$(id -u)" = 0 ]; then
    sh -c "$steps" padflash-rules "$source_file" "$target_file"
elif command -v pkexec >/dev/null 2>&1 && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    pkexec /bin/sh -c "$steps" padflash-rules "$source_file" "$target_file"
elif command -v sudo >/dev/null 2>&1; then
    sudo /bin/sh -c "$steps" padflash-rules "$source_file" "$target_file"
else
    say "Installing $target_file needs root, and neither pkexec nor sudo is there: nothing was installed."
    exit 1
fi
status=$?

case $status in
0)  say "Installed $target_file; udev reloaded its rules and applied them to the devices present." ;;
20) say "Could not copy the rules to $target_file: nothing was installed." ;;
21) say "Installed $target_file, but udevadm is missing: unplug and replug the pad to apply the rules." ;;
22|23) say "Installed $target_file, but udev did not reload: unplug and replug the pad to apply the rules." ;;
*)  say "Not authorised (exit code $status): nothing was installed." ;;
esac
case $status in 0|21|22|23) exit 0 ;; *) exit 1 ;; esac
