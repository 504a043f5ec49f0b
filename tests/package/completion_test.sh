#!/usr/bin/env bash
# The bash completion: what a TAB offers after each kind of word, and that it offers what
# the programs take: the scenarios kestrel-vdev --list shows, the options each tool's
# --help and man page name.
# Usage: completion_test.sh COMPLETION_FILE MAN_DIR KESTREL_VDEV KESTREL_CATALOGUE
set -uo pipefail
completion=$1 mandir=$2 vdev=$3 catalogue=$4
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

scenarios="bridge healthy no-adapter no-echo no-identity noisy refuses-final refuses-record silent swapped unplug-midway unsupported up-to-date"
cd "$scratch"
while IFS='|' read -r function words expected; do
    [[ -z "$function" || "$function" == \#* ]] && continue
    read -ra line <<<"$words"
    # An empty last word: the cursor after a space.
    [[ "$words" == *" " ]] && line+=("")
    check "$function: '$words'" "$expected" "$(complete_words "$function" "${line[@]}")"
done <<EOF2
_kestrel|kestrel --s|--simulate --stop-after
_kestrel|kestrel --list-|--list-firmware --list-ports
_kestrel|kestrel --simulate =|$scenarios
_kestrel|kestrel --simulate = un|unplug-midway unsupported
_kestrel|kestrel --simulate=un|--simulate=unplug-midway --simulate=unsupported
_kestrel|kestrel --simulate --v|--version --virtual-time
_kestrel|kestrel --simulate --o|--once
_kestrel|kestrel --timeout |
_kestrel|kestrel --record lo|logs
_kestrel|kestrel --record = logs/r|logs/run1.jsonl
_kestrel|kestrel --port ./lo|./logs
_kestrel|kestrel --once --h|--help
_kestrel_vdev|kestrel-vdev --scenario no|no-adapter no-echo no-identity noisy
_kestrel_vdev|kestrel-vdev --scenario = s|silent swapped
_kestrel_vdev|kestrel-vdev --s|--scenario --seed --settings-break --status
_kestrel_vdev|kestrel-vdev --seed |
_kestrel_vdev|kestrel-vdev --status man|manifest.txt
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
help_options() { # PROGRAM: every long option its --help lists (at the start of a line)
    "$1" --help | grep -oE -- '^ +--[a-z][a-z-]*' | tr -d ' ' | LC_ALL=C sort -u | tr '\n' ' '
}
man_options() { # PAGE: every long option of its OPTIONS section
    sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$mandir/$1" | grep -o -- '\\-\\-[a-z][a-z\\-]*' |
        sed 's/\\//g' | grep -v -- '^--option$' | LC_ALL=C sort -u | tr '\n' ' '
}
listed=$("$vdev" --list | awk '{print $1}' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
check "scenarios of kestrel-vdev --list" "$listed" "$scenarios"
check "kestrel-vdev --help options" "$(help_options "$vdev")" "$(options_of _kestrel_vdev)"
check "kestrel-catalogue --help options" "$(help_options "$catalogue")" \
    "$(options_of _kestrel_catalogue)"
check "kestrel(1) options" "$(man_options kestrel.1)" "$(options_of _kestrel)"
check "kestrel-vdev(1) options" "$(man_options kestrel-vdev.1)" "$(options_of _kestrel_vdev)"
check "kestrel-catalogue(1) options" "$(man_options kestrel-catalogue.1)" \
    "$(options_of _kestrel_catalogue)"

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
