# bash completion for krlhost: commands, each command's options, and the files each operand
# takes (Kinorelle files, images, folders).
_krlhost() {
    local cur prev words cword
    _init_completion || return

    local common="--plugins -q --quiet -y --yes -h --help --"
    local commands="open save info frames join thumbnail about list help"
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        --plugins) ((i++)) ;;
        -*) ;;
        *) command=${words[i]}; break ;;
        esac
    done

    case $prev in
    --plugins) _filedir -d; return ;;
    --like) _filedir krl; return ;;
    --level) COMPREPLY=($(compgen -W "0 1 2 3 4 5 6 7 8 9" -- "$cur")); return ;;
    --threads | --size | --fps | --raw) return ;;
    esac

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$common --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local options=""
    case $command in
    open) options="--level --threads --force" ;;
    save) options="--like --convert --threads --force" ;;
    info) options="--json" ;;
    frames) options="--threads --pam" ;;
    join) options="--fps --convert --raw --pam --threads --force" ;;
    thumbnail) options="--size" ;;
    help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
    about | list) COMPREPLY=($(compgen -W "$common" -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options $common" -- "$cur"))
        return
    fi
    case $command in
    open | info | thumbnail) _filedir '@(krl|png|pam)' ;;
    save) _filedir '@(png|pam|krl)' ;;
    frames | join) _filedir '@(krl|png|pam)'; compopt -o plusdirs 2>/dev/null ;;
    esac
} &&
    complete -F _krlhost krlhost
