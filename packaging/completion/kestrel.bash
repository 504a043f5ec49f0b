# bash completion for kestrel, kestrel-vdev and kestrel-catalogue. Installed once under
# each program's name, so that bash-completion loads it for whichever is typed first.
# Uses bash's own compgen only; it needs nothing from the bash-completion package.

_kestrel_scenarios="healthy bridge up-to-date unsupported no-echo noisy silent no-adapter unplug-midway no-identity refuses-record refuses-final swapped"

# Reads the word being completed into cur and the option it is a value of into prev;
# eq=1 when the value follows "OPTION=". bash usually splits "--simulate=br" into
# "--simulate", "=", "br" (COMP_WORDBREAKS holds '='); where it does not, the word is split
# here and its "OPTION=" part kept in pre, for the replies to carry.
_kestrel_split() {
    cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} eq=0 pre=
    if [[ $cur == = ]]; then
        cur= eq=1
    elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD-2]} eq=1
    elif [[ $cur == --*=* ]]; then
        prev=${cur%%=*} pre=${cur%%=*}= cur=${cur#*=} eq=1
    fi
}

# Sets COMPREPLY to the words of $1 that start with cur, each after pre.
_kestrel_words() {
    local IFS=$' \t\n' word
    COMPREPLY=()
    for word in $(compgen -W "$1" -- "$cur"); do
        COMPREPLY+=("$pre$word")
    done
}

# Sets COMPREPLY to the files and folders that start with $1 (or with cur); with $2, only
# the files whose names end in it (and every folder, to go down into).
_kestrel_files() {
    local IFS=$'\n' word
    COMPREPLY=()
    for word in $(compgen -f -- "${1:-$cur}"); do
        if [[ -z ${2-} || $word == *"$2" || -d $word ]]; then
            COMPREPLY+=("$pre$word")
        fi
    done
}

_kestrel() {
    local cur prev eq pre
    _kestrel_split
    case $prev in
    --simulate)
        # Only --simulate=SCENARIO names a scenario: a word after a bare --simulate is not one.
        if ((eq)); then
            _kestrel_words "$_kestrel_scenarios"
            return
        fi
        ;;
    --port)
        # Adapters are best named by their stable path.
        _kestrel_files "${cur:-/dev/serial/by-id/}"
        return
        ;;
    --record | --slots)
        _kestrel_files
        return
        ;;
    --catalogue)
        _kestrel_files "" .kcat
        return
        ;;
    --trust)
        _kestrel_files "" .pub
        return
        ;;
    --stop-after | --timeout | --count | --lot | --operator)
        COMPREPLY=()
        return
        ;;
    esac
    # The words after --summary are record files.
    if [[ $cur != -* && " ${COMP_WORDS[*]:1:COMP_CWORD-1} " == *" --summary "* ]]; then
        _kestrel_files
        return
    fi
    _kestrel_words "--port --simulate --virtual-time --once --identify --continuous --timeout
        --record --stop-after --json --station --slots --count --lot --operator --journal
        --catalogue --trust --allow-older --summary --list-ports --list-firmware --help
        --version"
}

_kestrel_vdev() {
    local cur prev eq pre
    _kestrel_split
    case $prev in
    --scenario)
        # kestrel-vdev is the adapter itself: it plays every scenario but the one without.
        _kestrel_words "${_kestrel_scenarios/ no-adapter/}"
        return
        ;;
    --status | --control)
        _kestrel_files
        return
        ;;
    --catalogue)
        _kestrel_files "" .kcat
        return
        ;;
    --trust)
        _kestrel_files "" .pub
        return
        ;;
    --seed | --devices)
        COMPREPLY=()
        return
        ;;
    esac
    _kestrel_words "--scenario --seed --status --devices --swap-on-close --control
        --settings-break --catalogue --trust --allow-older --list --help --version"
}

_kestrel_catalogue() {
    local cur prev eq pre
    _kestrel_split
    if [[ $prev == --keygen ]]; then
        # A name for new files: nothing to offer.
        COMPREPLY=()
        return
    fi
    if [[ $prev == --depfile || $prev == --sign || $prev == --trust ]] || [[ $cur != -* ]]; then
        _kestrel_files
        return
    fi
    _kestrel_words "--check --trust --keygen --sign --depfile --help --version"
}

complete -o filenames -F _kestrel kestrel
complete -o filenames -F _kestrel_vdev kestrel-vdev
complete -o filenames -F _kestrel_catalogue kestrel-catalogue
