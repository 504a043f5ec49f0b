#!/bin/bash
# `make demo` builds what the demo runs and not the whole tree: the targets its recipe
# builds are looked up in a freshly configured scratch tree (ninja -t commands lists every
# command that building them from nothing runs), and the programs they would link are
# checked: the terminal program is one, and no test program, benchmark, fuzz target,
# reliability runner or simulator tool is.
# usage: demo_target_test.sh SOURCE_DIR
set -u
src=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The recipe as make would run it, without running it.
build_line=$(make -s -n -C "$src" demo | grep -E '^cmake --build ' | head -n 1)
if [ -z "$build_line" ]; then
    echo "FAIL: the demo recipe has no 'cmake --build' line"
    exit 1
fi
echo "demo builds with: $build_line"
# The targets it names (--target A B, or --target A --target B); none names the whole tree.
targets=$(awk '{ on = 0; for (i = 1; i <= NF; i++) {
                     if ($i == "--target" || $i == "-t") { on = 1; continue }
                     if ($i ~ /^-/) { on = 0; continue }
                     if (on) print $i } }' <<<"$build_line")
[ -n "$targets" ] || targets=all

if ! cmake -S "$src" -B "$scratch" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        >"$scratch/configure.log" 2>&1; then
    cat "$scratch/configure.log"
    echo "FAIL: the scratch tree did not configure"
    exit 1
fi
# shellcheck disable=SC2086 # one word per target
links=$(ninja -C "$scratch" -t commands $targets | grep -v -- ' -c ' |
        grep -oE ' -o [^ ]+' | sed 's/^ -o //' | grep -v '\.o$' | sort -u)
echo "programs it would link ($(grep -c . <<<"$links")):"
sed 's/^/  /' <<<"$links"
status=0
if ! grep -qx 'ui/console/kestrel' <<<"$links"; then
    echo "FAIL: the terminal program (ui/console/kestrel) is not built"
    status=1
fi
extra=$(grep -E '(^|/)(tests|bench|fuzz)/|kestrel-(bench|campaign|vdev|ft232r)$|_tests?$' \
        <<<"$links")
if [ -n "$extra" ]; then
    echo "FAIL: the demo builds programs it never runs:"
    sed 's/^/  /' <<<"$extra"
    status=1
fi
exit $status
