#!/usr/bin/env bash
# The bash completion: what a TAB offers after each kind of word, and that it offers what
# the programs take, read from the programs themselves: the options of each one's --help,
# nothing but values after an option that takes one, the scenarios of kestrel --help and
# kestrel-vdev --list. (The manual pages and docs are held against the programs by
# lists_test.py.)
# Usage: completion_test.sh COMPLETION_FILE KESTREL KESTREL_VDEV KESTREL_CATALOGUE
set -uo pipefail
completion=$1 kestrel=$2 vdev=$3 catalogue=$4
failures=0 passes=0

# shellcheck source=/dev/null
source "$completion"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/logs"
touch "$scratch/logs/run1.jsonl" "$scratch/manifest.txt" "$scratch/maker.key" "$scratch/maker.pub"

check() { # what expected actual
    if [[ "$2" == "$3" ]]; then
        passes=$((passes + 1))
    else
        echo "FAIL: $1"
        echo "  expected: $2"
        echo "  got:      $3"
        failures=$((failures + 1))
    fi
}

# complete FUNCTION WORD... : COMP_WORDS as bash splits the line, the cursor on the last
# word; prints the replies sorted, one line.
complete_words() {
    local function=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$function"
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}

# The scenarios, as kestrel --help lists them.
scenarios=$("$kestrel" --help | sed -n '/^Scenarios of --simulate:/,/^$/p' |
    awk 'NR > 1 && /^  [^ ]/ {print $1}' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
touch "$scratch/fw.kcat" "$scratch/fw.txt" "$scratch/maker.pub" "$scratch/maker.key"
cd "$scratch"
while IFS='|' read -r function words expected; do
    [[ -z "$function" || "$function" == \#* ]] && continue
    read -ra line <<<"$words"
    # An empty last word: the cursor after a space.
    [[ "$words" == *" " ]] && line+=("")
    check "$function: '$words'" "$expected" "$(complete_words "$function" "${line[@]}")"
done <<EOF2
_kestrel|kestrel --s|--simulate --slots --station --stop-after --summary
_kestrel|kestrel --list-|--list-firmware --list-ports
_kestrel|kestrel --simulate =|$scenarios
_kestrel|kestrel --simulate = un|unplug-midway unsupported
_kestrel|kestrel --simulate=un|--simulate=unplug-midway --simulate=unsupported
_kestrel|kestrel --simulate --v|--version --virtual-time
_kestrel|kestrel --simulate --o|--once --operator
_kestrel|kestrel --timeout |
_kestrel|kestrel --record lo|logs
_kestrel|kestrel --record = logs/r|logs/run1.jsonl
_kestrel|kestrel --port ./lo|./logs
_kestrel|kestrel --once --h|--help
_kestrel|kestrel --c|--catalogue --continuous --count
_kestrel|kestrel --catalogue f|fw.kcat
_kestrel|kestrel --trust m|maker.pub
_kestrel|kestrel --station --lot |
_kestrel|kestrel --summary lo|logs
_kestrel|kestrel --summary logs/run1.jsonl lo|logs
_kestrel|kestrel --summary logs/run1.jsonl --j|--journal --json
_kestrel_vdev|kestrel-vdev --scenario no|no-echo no-identity noisy
_kestrel_vdev|kestrel-vdev --scenario = s|silent swapped
_kestrel_vdev|kestrel-vdev --s|--scenario --seed --settings-break --status --swap-on-close
_kestrel_vdev|kestrel-vdev --seed |
_kestrel_vdev|kestrel-vdev --control lo|logs
_kestrel_vdev|kestrel-vdev --status man|manifest.txt
_kestrel_vdev|kestrel-vdev --a|--allow-older
_kestrel_vdev|kestrel-vdev --catalogue f|fw.kcat
_kestrel_vdev|kestrel-vdev --catalogue fw.kcat --trust m|maker.pub
_kestrel_catalogue|kestrel-catalogue --|--check --depfile --help --keygen --sign --trust --version
_kestrel_catalogue|kestrel-catalogue --check man|manifest.txt
_kestrel_catalogue|kestrel-catalogue --depfile lo|logs
_kestrel_catalogue|kestrel-catalogue --sign maker.|maker.key maker.pub
_kestrel_catalogue|kestrel-catalogue --check m.kcat --trust maker.p|maker.pub
_kestrel_catalogue|kestrel-catalogue --trust=maker.p|--trust=maker.pub
_kestrel_catalogue|kestrel-catalogue --keygen |
EOF2
cd - >/dev/null

# What the completion offers against what the programs take.
options_of() { # FUNCTION: every option it offers on a word of a single '-'
    complete_words "$1" prog - | tr ' ' '\n' | grep -- '^-' | LC_ALL=C sort -u | tr '\n' ' '
}
help_labels() { # PROGRAM: the label of every option its --help lists ("--port PATH")
    "$1" --help | grep -E -- '^  --[a-z]' | sed -E 's/^  //; s/(, -[a-z])?(  |$).*//'
}
help_options() { # PROGRAM: every long option its --help lists
    help_labels "$1" | sed -E 's/[ [].*//' | LC_ALL=C sort -u | tr '\n' ' '
}
# After an option that takes a value, a TAB offers values (files, names, nothing), never
# another option.
check_values() { # FUNCTION PROGRAM
    local label option offered
    while read -r label; do
        # "--summary FILE...": its words are operands, and options may follow them.
        [[ $label == *" "* && $label != *... ]] || continue
        option=${label%% *}
        offered=$(cd "$scratch" && complete_words "$1" prog "$option" "-" | tr ' ' '\n' |
            grep -c -- '^--')
        check "$1: no option offered as the value of $option" 0 "$offered"
    done < <(help_labels "$2")
}
check "kestrel --help options" "$(help_options "$kestrel")" "$(options_of _kestrel)"
check "kestrel-vdev --help options" "$(help_options "$vdev")" "$(options_of _kestrel_vdev)"
check "kestrel-catalogue --help options" "$(help_options "$catalogue")" \
    "$(options_of _kestrel_catalogue)"
check_values _kestrel "$kestrel"
check_values _kestrel_vdev "$vdev"

# The scenarios: kestrel's of its --help (the table above offers them after --simulate=),
# kestrel-vdev's of its --list.
vdev_scenarios=$("$vdev" --list | awk '/^[^ ]/ {print $1}' | LC_ALL=C sort | tr '\n' ' ' |
    sed 's/ $//')
check "scenarios of kestrel-vdev --list" "$vdev_scenarios" \
    "$(cd "$scratch" && complete_words _kestrel_vdev kestrel-vdev --scenario "")"

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
