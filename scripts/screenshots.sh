#!/usr/bin/env bash
# Takes the README's pictures into docs/: the Windows program's main window and About box
# under Wine, and the terminal program's live panel while it programs a simulated device,
# captured from a real terminal (a tmux pane of 80 x 24). `make screenshots` builds what it
# needs first; scripts/setup.sh windows screenshots installs the tools.
set -euo pipefail
cd "$(dirname "$0")/.."
docs=$PWD/docs

python3 tests/win32/screenshots.py --build build/win32 --out "$docs"

# The terminal program: the moment its live line shows between 40 and 70 per cent.
session=kestrel-screenshot-$$
text=$(mktemp)
trap 'tmux kill-session -t "$session" 2>/dev/null || true; rm -f "$text"' EXIT
tmux new-session -d -s "$session" -x 80 -y 24 "build/linux/ui/console/kestrel --simulate; sleep 60"
for _ in $(seq 240); do
    tmux capture-pane -p -t "$session" >"$text"
    percent=$(grep -o '( *[0-9]*%)' "$text" | tr -dc '0-9' || true)
    if [ -n "$percent" ] && [ "$percent" -ge 40 ] && [ "$percent" -le 70 ]; then
        break
    fi
    percent=
    sleep 0.5
done
if [ -z "$percent" ]; then
    echo "screenshots: the terminal program showed no progress between 40 and 70 %" >&2
    cat "$text" >&2
    exit 1
fi
# The pane as it stood, without the blank rows below the last line, drawn as a terminal
# draws it: light monospaced text on a dark background.
panel=$(sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$text")
convert -background '#202020' -fill '#e0e0e0' -font DejaVu-Sans-Mono -pointsize 14 \
    -bordercolor '#202020' -border 14 label:"$(printf '%s\n ' "$panel")" -strip \
    "$docs/screenshot-terminal.png"
echo "wrote $docs/screenshot-terminal.png (the live line at $percent %)"

# The station: eight simulated bays of mixed benches, 40 s in (devices programming, passed,
# failed, a bridge pass, an adapter pulled), captured from a tmux pane of 80 x 24.
bays=$(mktemp)
trap 'tmux kill-session -t "$session" 2>/dev/null || true; rm -f "$text" "$bays"' EXIT
printf '%s\n' "A1 simulated:healthy" "A2 simulated:bridge" "A3 simulated:unsupported" \
    "A4 simulated:healthy" "B1 simulated:adapter-pulled" "B2 simulated:up-to-date" \
    "B3 simulated:refuses-record" "B4 simulated:healthy" >"$bays"
tmux kill-session -t "$session" 2>/dev/null || true
tmux new-session -d -s "$session" -x 80 -y 24 \
    "build/linux/ui/console/kestrel --station --simulate --slots $bays --lot L-0423 --operator ana --count 100; sleep 60"
sleep 40
tmux capture-pane -p -t "$session" >"$text"
tmux send-keys -t "$session" q
if ! grep -q "KESTREL station  8 slots" "$text"; then
    echo "screenshots: the station's screen did not show" >&2
    cat "$text" >&2
    exit 1
fi
# One label per line, stacked: ImageMagick refuses a label of the whole screen here, and
# drops a label's leading blanks, so blanks are drawn as no-break spaces.
nb=$'\u00a0'
labels=()
while IFS= read -r line; do
    line=${line// /$nb}
    labels+=("label:${line:-$nb}")
done < <(sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$text")
convert -background '#202020' -fill '#e0e0e0' -font DejaVu-Sans-Mono -pointsize 14 "${labels[@]}" \
    -append -bordercolor '#202020' -border 14 -strip "$docs/screenshot-station.png"
echo "wrote $docs/screenshot-station.png"
