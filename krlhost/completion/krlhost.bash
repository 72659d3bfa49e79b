# bash completion for krlhost: commands, each command's options, and for each operand the files
# it takes, by its place (as krlhost help gives them): Kinorelle files (.krl), images (.png,
# .pam), folders.
_krlhost() {
    local cur prev words cword
    _init_completion || return

    local common="--plugins -q --quiet -y --yes -h --help --"
    local commands="open save info frames join thumbnail about list help"
    local command="" at=0 i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        --plugins) ((i++)) ;;
        -*) ;;
        *) command=${words[i]}; at=$i; break ;;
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

    # The operands before this word (options and their values are not), and whether -- ended
    # the options.
    local operand=0 ended=""
    for ((i = at + 1; i < cword; i++)); do
        if [[ -n $ended ]]; then
            ((operand++))
            continue
        fi
        case ${words[i]} in
        --) ended=1 ;;
        --plugins | --like | --level | --threads | --size | --fps | --raw) ((i++)) ;;
        -?*) ;;
        *) ((operand++)) ;;
        esac
    done

    local options=""
    case $command in
    open) options="--pam --level --threads --force" ;;
    save) options="--like --convert --threads --force" ;;
    info) options="--json" ;;
    frames) options="--threads --pam" ;;
    join) options="--fps --convert --raw --pam --threads --force" ;;
    thumbnail) options="--size --force" ;;
    help) ((operand == 0)) && COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
    about | list) COMPREPLY=($(compgen -W "$common" -- "$cur")); return ;;
    esac
    if [[ -z $ended && $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options $common" -- "$cur"))
        return
    fi
    # _filedir with extensions offers folders too, to go into.
    case $command:$operand in
    open:0 | info:* | frames:0 | thumbnail:0) _filedir krl ;;
    open:1 | thumbnail:1 | save:0) _filedir '@(png|pam)' ;;
    save:1) _filedir krl ;;
    frames:1) _filedir -d ;;
    join:0) _filedir '@(png|pam)' ;;
    join:*) _filedir '@(png|pam|krl)' ;;
    esac
} &&
    complete -F _krlhost krlhost
