# fish completion for padflash-cli

set -l commands list info flash verify dump enter-isp exit-isp help

# The USB port paths (sysfs names such as 1-1.3) of the pads plugged in, in
# either mode: application (11c0, 0f0d) or ISP (040b:5865, 11cf:5865).
function __padflash_cli_ports
    for device in /sys/bus/usb/devices/*
        test -r $device/idVendor; or continue
        switch (cat $device/idVendor 2>/dev/null)
            case 11c0 0f0d 040b 11cf
                basename $device
        end
    end
end

complete -c padflash-cli -f
complete -c padflash-cli -n "not __fish_seen_subcommand_from $commands" -a list -d 'the pads present'
complete -c padflash-cli -n "not __fish_seen_subcommand_from $commands" -a info -d 'check a firmware file'
complete -c padflash-cli -n "not __fish_seen_subcommand_from $commands" -a flash -d 'write a firmware file into the pad'
complete -c padflash-cli -n "not __fish_seen_subcommand_from $commands" -a verify -d 'compare the flash with a file'
complete -c padflash-cli -n "not __fish_seen_subcommand_from $commands" -a dump -d 'read the flash into a file'
complete -c padflash-cli -n "not __fish_seen_subcommand_from $commands" -a enter-isp -d 'bring the pad into ISP mode'
complete -c padflash-cli -n "not __fish_seen_subcommand_from $commands" -a exit-isp -d 'let the pad leave ISP mode'
complete -c padflash-cli -n "not __fish_seen_subcommand_from $commands" -a help -d 'the help text of a command'
complete -c padflash-cli -n "__fish_seen_subcommand_from help" -a 'list info flash verify dump enter-isp exit-isp'

complete -c padflash-cli -l json -d 'one JSON object per line'
complete -c padflash-cli -s q -l quiet -d 'results and errors only'
complete -c padflash-cli -s h -l help -d 'the help text'
complete -c padflash-cli -s V -l version -d 'the version'

set -l device list flash verify dump enter-isp exit-isp
complete -c padflash-cli -n "__fish_seen_subcommand_from $device" -l wait -x -d 'wait up to SECONDS for a pad'
complete -c padflash-cli -n "__fish_seen_subcommand_from $device" -l app-vid -x -a '11C0 0F0D' -d 'vendor ID in application mode'
complete -c padflash-cli -n "__fish_seen_subcommand_from $device" -s v -l verbose -d 'each step\'s time, the pad\'s node and port'
complete -c padflash-cli -n "__fish_seen_subcommand_from flash verify dump enter-isp exit-isp" -l port -x -a '(__padflash_cli_ports)' -d 'only the pad at this USB port'
complete -c padflash-cli -n "__fish_seen_subcommand_from flash verify dump enter-isp exit-isp" -l mode-timeout -x -d 'how long a mode change may take'
complete -c padflash-cli -n "__fish_seen_subcommand_from flash verify" -l force -d 'take a file that is not exactly 64 KiB'
complete -c padflash-cli -n "__fish_seen_subcommand_from flash verify" -l raw -d 'a backup or dump, byte for byte'
complete -c padflash-cli -n "__fish_seen_subcommand_from flash" -l no-verify -d 'skip reading the pages back'
complete -c padflash-cli -n "__fish_seen_subcommand_from flash" -l no-backup -d 'skip the backup before the erase'
complete -c padflash-cli -n "__fish_seen_subcommand_from flash" -l allow-older -d 'flash a file older than the pad runs'
complete -c padflash-cli -n "__fish_seen_subcommand_from flash" -l allow-reinstall -d 'flash the version the pad runs already'
complete -c padflash-cli -n "__fish_seen_subcommand_from flash" -l expect-isp -d 'flash only a pad in ISP mode'
complete -c padflash-cli -n "__fish_seen_subcommand_from flash" -l loop -d 'flash pad after pad until Ctrl-C'
complete -c padflash-cli -n "__fish_seen_subcommand_from flash" -l all -d 'flash every pad present at once'
complete -c padflash-cli -n "__fish_seen_subcommand_from flash" -l record -r -F -d 'append a JSON line per pad to FILE'

# Firmware files for info, flash and verify: .bin files and the folders that
# lead to them, nothing else; any file for dump.
function __padflash_cli_firmware
    set -l token (commandline -ct)
    for path in $token*
        if test -d $path
            echo $path/
        else if string match -qi -- '*.bin' $path
            echo $path
        end
    end
end
complete -c padflash-cli -n "__fish_seen_subcommand_from info flash verify" -k -a '(__padflash_cli_firmware)'
complete -c padflash-cli -n "__fish_seen_subcommand_from dump" -F
