#!/usr/bin/env bash
# Usage: check_completions.sh PADFLASH_CLI COMPLETIONS_DIR
# The bash, zsh and fish completions of padflash-cli parse, and offer every
# command and every option that padflash-cli's own help lists; bash's
# completes commands, options per command, and .bin files (not other files).
set -u
cli=$1
dir=$2
failed=0
fail() {
    echo "FAILED: $*" >&2
    failed=1
}

bash -n "$dir/padflash-cli.bash" || fail "bash completion does not parse"
zsh -n "$dir/_padflash-cli" || fail "zsh completion does not parse"
fish --no-execute "$dir/padflash-cli.fish" || fail "fish completion does not parse"

# What bash offers for the words given (the last one is being completed).
complete_bash() {
    bash -c '
        source "$1"; shift
        COMP_WORDS=(padflash-cli "$@"); COMP_CWORD=$#
        _padflash_cli
        printf "%s\n" "${COMPREPLY[@]}" | sort' complete "$dir/padflash-cli.bash" "$@"
}

commands=$("$cli" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z-]*\).*/\1/p')
[ -n "$commands" ] || fail "no commands in padflash-cli --help"
offered=$(complete_bash "")
for command in $commands; do
    grep -qx "$command" <<<"$offered" || fail "bash does not offer the command $command"
    grep -q "'$command:" "$dir/_padflash-cli" || fail "zsh does not offer the command $command"
    grep -q -- "-a $command " "$dir/padflash-cli.fish" || fail "fish does not offer the command $command"

    # "  --port PATH" and "  -q, --quiet": the long name of each option row.
    options=$("$cli" "$command" --help | grep -oE -- '^  (-[a-zA-Z], )?--[a-z-]+' | grep -oE -- '--[a-z-]+$')
    [ -n "$options" ] || fail "no options in padflash-cli $command --help"
    offered_options=$(complete_bash "$command" "--")
    for option in $options; do
        grep -qx -- "$option" <<<"$offered_options" || fail "bash does not offer $option after $command"
        grep -q -- "$option\(\[\|}\)" "$dir/_padflash-cli" || fail "zsh does not know $option"
        grep -q -- "-l ${option#--}" "$dir/padflash-cli.fish" || fail "fish does not know $option"
    done
done

# Firmware files for flash: the .bin file and the folder, not the text file.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/images"
touch "$work/pad.bin" "$work/PAD2.BIN" "$work/notes.txt"
got=$(cd "$work" && complete_bash flash "" | tr '\n' ' ')
[ "$got" = "PAD2.BIN images pad.bin " ] || fail "bash offers after flash: $got"
got=$(complete_bash flash --app-vid "" | tr '\n' ' ')
[ "$got" = "0F0D 11C0 " ] || fail "bash offers after --app-vid: $got"
got=$(complete_bash fl | tr '\n' ' ')
[ "$got" = "flash " ] || fail "bash offers for fl: $got"
got=$(complete_bash help ver | tr '\n' ' ')
[ "$got" = "verify " ] || fail "bash offers after help: $got"
# fish offers the same firmware files and folders.
mkdir "$work/.fish-home"
got=$(cd "$work" && HOME=$work/.fish-home XDG_CONFIG_HOME=$work/.fish-home XDG_DATA_HOME=$work/.fish-home \
      fish --no-config -c "source $dir/padflash-cli.fish; complete -C 'padflash-cli flash '" | LC_ALL=C sort | tr '\n' ' ')
[ "$got" = "PAD2.BIN images/ pad.bin " ] || fail "fish offers after flash: $got"
exit $failed
