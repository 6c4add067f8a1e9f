# bash completion for padflash-cli                         -*- shell-script -*-

# The USB port paths (sysfs names such as 1-1.3) of the pads plugged in, in
# either mode: application (11c0, 0f0d) or ISP (040b:5865, 11cf:5865).
_padflash_cli_ports()
{
    local device vendor
    for device in /sys/bus/usb/devices/*; do
        [[ -r $device/idVendor ]] || continue
        read -r vendor <"$device/idVendor" 2>/dev/null || continue
        case $vendor in 11c0 | 0f0d | 040b | 11cf) printf '%s\n' "${device##*/}" ;; esac
    done
}

_padflash_cli()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="list info flash verify dump enter-isp exit-isp"
    local command="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        list | info | flash | verify | dump | enter-isp | exit-isp)
            command=${COMP_WORDS[i]}
            break
            ;;
        esac
    done

    case $prev in
    --wait | --mode-timeout) return ;;
    --app-vid)
        COMPREPLY=($(compgen -W "11C0 0F0D" -- "$cur"))
        return
        ;;
    --port)
        COMPREPLY=($(compgen -W "$(_padflash_cli_ports)" -- "$cur"))
        return
        ;;
    --record)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    esac
    # help COMMAND
    if [[ $COMP_CWORD -eq 2 && ${COMP_WORDS[1]} == help ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return
    fi

    local common="--json --quiet --help --version"
    local device="--wait --app-vid --verbose"
    local options
    case $command in
    "") options="$common" ;;
    list) options="$common $device" ;;
    info) options="$common" ;;
    flash) options="$common $device --port --force --raw --no-verify --no-backup --allow-older --allow-reinstall --expect-isp --loop --all --record --mode-timeout" ;;
    verify) options="$common $device --port --force --raw --mode-timeout" ;;
    dump) options="$common $device --port --mode-timeout" ;;
    enter-isp | exit-isp) options="$common $device --port --mode-timeout" ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands help" -- "$cur"))
    else
        case $command in
        info | flash | verify)
            # Firmware files, and folders to reach them.
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -X '!*.[bB][iI][nN]' -- "$cur") $(compgen -d -- "$cur"))
            ;;
        dump)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            ;;
        esac
    fi
}
complete -F _padflash_cli padflash-cli
