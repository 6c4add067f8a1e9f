#!/usr/bin/env bash
# Usage: check_manual.sh PADFLASH_CLI PAGE.scd
# padflash-cli(1) and padflash-cli's own help agree, both ways, command by
# command: every command of the help has its entry in the page; every option
# (long and short) that a command's --help lists is in the page under a
# heading that names that command ("## Options of every command", "... of
# every command that reaches a pad (all but info)", "... of flash, verify and
# dump"); and every option the page gives a command is listed in that
# command's help and accepted by the program (the command line with it and
# --help parses and exits 0). The page's "help [COMMAND]" form answers as
# --help does.
set -u
cli=$1
page=$2
failed=0
fail() {
    echo "FAILED: $*" >&2
    failed=1
}

commands=$("$cli" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z-]*\).*/\1/p')
[ -n "$commands" ] || fail "no commands in padflash-cli --help"

# The options a help text lists: the first column of its lines that start
# with an option ("  -q, --quiet   ...", "  --wait SECONDS   ...").
help_options() {
    awk '/^  -[^ ]/ {
        for (i = 1; i <= NF; i++) {
            word = $i
            sub(/,$/, "", word)
            if (word ~ /^--?[A-Za-z][-A-Za-z]*$/) print word
            else if (word !~ /^[A-Z]+$/) break
        }
    }' | sort -u
}

# The page's OPTIONS section, as "HEADING<TAB>OPTION" for every option that a
# definition line there names ("*-q*, *--quiet*", "*--wait* _SECONDS_").
page_options() {
    awk '
        /^# / { in_options = ($0 == "# OPTIONS"); next }
        !in_options { next }
        /^## / { heading = substr($0, 4); next }
        /^\*-/ {
            line = $0
            while (match(line, /\*--?[A-Za-z][-A-Za-z]*\*/)) {
                print heading "\t" substr(line, RSTART + 1, RLENGTH - 2)
                line = substr(line, RSTART + RLENGTH)
            }
        }' "$page"
}

# The commands a heading of the page names.
heading_commands() {
    local heading=$1
    case $heading in
    "Options of every command that reaches a pad"*) grep -vx info <<<"$commands" ;;
    "Options of every command") printf '%s\n' $commands ;;
    "Options of "*)
        local names=${heading#Options of }
        names=${names//,/ }
        names=${names// and / }
        printf '%s\n' $names
        ;;
    *) fail "the page's options heading \"$heading\" names no commands the test knows how to read" ;;
    esac
}

# A value the option takes on the command line, if it takes one; "" for a flag.
value_of() {
    case $1 in
    --port) echo 1-1.3 ;;
    --wait | --mode-timeout) echo 5 ;;
    --app-vid) echo 11C0 ;;
    --record) echo bench.jsonl ;;
    *) echo "" ;;
    esac
}

listed=$(page_options)
[ -n "$listed" ] || fail "no options found in the OPTIONS section of $page"
while IFS=$'\t' read -r heading _; do
    for command in $(heading_commands "$heading"); do
        grep -qx -- "$command" <<<"$commands" || fail "the page's heading \"$heading\" names $command, no command of padflash-cli"
    done
done <<<"$listed"

for command in $commands; do
    grep -q "^\*$command\*" "$page" || fail "the page has no entry for the command $command"

    in_help=$("$cli" "$command" --help | help_options)
    [ -n "$in_help" ] || fail "no options in padflash-cli $command --help"
    in_page=$(while IFS=$'\t' read -r heading option; do
        heading_commands "$heading" | grep -qx -- "$command" && echo "$option"
    done <<<"$listed" | sort -u)

    for option in $in_help; do
        grep -qx -- "$option" <<<"$in_page" || fail "padflash-cli $command --help lists $option; the page does not give it to $command"
    done
    for option in $in_page; do
        grep -qx -- "$option" <<<"$in_help" || fail "the page gives $option to $command; padflash-cli $command --help does not list it"
        value=$(value_of "$option")
        args=("$command" "$option")
        [ -z "$value" ] || args+=("$value")
        # --help last: the options are parsed, nothing else is done.
        if ! error=$("$cli" "${args[@]}" --help 2>&1 >/dev/null); then
            fail "padflash-cli ${args[*]} --help is refused: $error"
        fi
    done

    # help COMMAND is COMMAND --help.
    [ "$("$cli" help "$command")" = "$("$cli" "$command" --help)" ] ||
        fail "padflash-cli help $command differs from padflash-cli $command --help"
done

# The program's own help: its options are those of every command.
for option in $("$cli" --help | help_options); do
    grep -q "^Options of every command	$option\$" <<<"$listed" ||
        fail "padflash-cli --help lists $option; the page does not give it to every command"
done
[ "$("$cli" help)" = "$("$cli" --help)" ] || fail "padflash-cli help differs from padflash-cli --help"
grep -q '^\*padflash-cli\* \*help\* \[_COMMAND_\]' "$page" || fail "the page's SYNOPSIS lacks padflash-cli help [COMMAND]"
exit $failed
