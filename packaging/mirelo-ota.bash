# bash completion for mirelo-ota: subcommands, their options and the values of the options
# that take a fixed set or a file.
_mirelo_ota() {
    local cur prev words cword
    _init_completion || return

    local sim="--backend --adapter --sim-devices --sim-dump --sim-speed"
    local command="" image_command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            update | scan | batch | history | image)
                [[ -z $command ]] && command=${words[i]} ;;
            info | merge | bytes | sample)
                [[ $command == image && -z $image_command ]] && image_command=${words[i]} ;;
        esac
    done

    case $prev in
        --backend)
            COMPREPLY=($(compgen -W "sim bluez" -- "$cur"))
            return ;;
        --sim-devices | --image | --devices | --db)
            _filedir
            return ;;
        --method)
            COMPREPLY=($(compgen -W "bootloader vmupgrade" -- "$cur"))
            return ;;
        --adapters)
            COMPREPLY=($(compgen -W "all" -- "$cur"))
            return ;;
        --format)
            COMPREPLY=($(compgen -W "table csv json" -- "$cur"))
            return ;;
        --sim-dump)
            _filedir -d
            return ;;
        --air)
            COMPREPLY=($(compgen -W "bootloader vmupgrade" -- "$cur"))
            return ;;
        --sim-speed | --at-port | --at-bind | --device | --min-voltage | --challenge-key | \
            --scan-seconds | --timeout | --seconds | --address | --trim | --identity-root | \
            --encryption-root | --words | --seed | --name-prefix | --name-regex | \
            --address-prefix | --count | --idle-seconds | --unit-timeout | --retries | --since | \
            --adapter | --parallel | --links-per-adapter | --sim-adapters | --sim-airtime-links)
            return ;;
    esac

    local options
    case $command in
        "")
            options="-h --help -V --version --headless --demo --at-port --at-bind $sim"
            [[ $cur != -* ]] && options="update scan batch history image" ;;
        update)
            options="-h --help --image --device --min-voltage --challenge-key --scan-seconds
                     --timeout --force --db --json -q --quiet -v --verbose $sim" ;;
        scan)
            options="-h --help --seconds --json $sim" ;;
        batch)
            options="-h --help --image --devices --name-prefix --name-regex --address-prefix
                     --all --method --count --idle-seconds --unit-timeout --retries
                     --verify --no-verify --scan-seconds --min-voltage --challenge-key --db
                     --json --parallel --adapters --links-per-adapter --sim-adapters
                     --sim-airtime-links $sim" ;;
        history)
            options="-h --help --image --device --since --format --db" ;;
        image)
            case $image_command in
                "") options="-h --help"
                    [[ $cur != -* ]] && options="info merge bytes sample" ;;
                merge) options="-h --help --address --trim --identity-root --encryption-root
                                --force" ;;
                bytes) options="-h --help --air" ;;
                sample) options="-h --help --words --seed --force"
                    if [[ $cur != -* && ${words[cword - 1]} == sample ]]; then
                        COMPREPLY=($(compgen -W "eeprom flash raw" -- "$cur"))
                        return
                    fi ;;
                *) options="-h --help" ;;
            esac
            if [[ -n $image_command && $cur != -* ]]; then
                _filedir
                return
            fi ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _mirelo_ota mirelo-ota
