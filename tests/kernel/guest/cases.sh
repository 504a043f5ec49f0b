# The cases that run inside the guest (busybox sh), sourced by /init. Each case prints
#   KT result <case> PASS|FAIL <why>
# and its figures as
#   KT figure <name> <value>
# Every line of the program's transcript goes to the console too, as
#   KT <tag> <guest uptime s> <transcript line>
# so the host can act on it (stage 1 unplugs QEMU's adapter at a given line) and keep it
# in the console log beside the test results.

say() { echo "KT $*"; }
pass() { say "result $1 PASS ${2:-}"; }
fail() { say "result $1 FAIL $2"; }
uptime_s() { read -r up rest < /proc/uptime; echo "$up"; }

# The one place that starts the program under test, in transcript mode. A case that wants
# one device updated sets KT_ONCE: the program exits with its outcome's code as a script
# would run it (0 updated). The others, which unplug the adapter and want the program to
# go on to the next update as a bench technician's would, run it looping with a time limit
# and answer No to "Update another device?" from its input.
KT_LIMIT_S=150
KT_ONCE=
kestrel_cmd() {
    if [ -n "$KT_ONCE" ]; then
        kestrel --once --timeout "$KT_LIMIT_S" "$@"
    else
        echo n | kestrel --stop-after=$((KT_LIMIT_S * 1000)) "$@"
    fi
}

# run_kestrel TAG HOOK ARGS...: runs the program, prints each transcript line on the
# console, keeps them in /tmp/TAG.log, and calls HOOK with each line (text, uptime).
# The program's exit code ends the log as "exit N".
run_kestrel() {
    tag=$1
    hook=$2
    shift 2
    : > "/tmp/$tag.log"
    (kestrel_cmd "$@" 2>&1; echo "exit $?") | while IFS= read -r line; do
        read -r up rest < /proc/uptime
        echo "KT $tag $up $line"
        echo "$line" >> "/tmp/$tag.log"
        $hook "$line" "$up"
    done
}
no_hook() { :; }

# Facts from a transcript log.
exit_code() { sed -n 's/^exit //p' "/tmp/$1.log" | tail -n 1; }
has_line() { grep -q -F -- "$2" "/tmp/$1.log"; }
count_lines() { grep -c -F -- "$2" "/tmp/$1.log"; }
# Milliseconds of the program's clock at its first "Update done o.k.": the whole update,
# found in its transcript whether it asks "Update another device?" afterwards or not.
done_ms() { grep -F "append Update done o.k." "/tmp/$1.log" | head -n 1 | cut -d' ' -f1; }

# CPU ticks (user + system) of a process, and of the whole guest (busy, total).
proc_ticks() { [ -r "/proc/$1/stat" ] && awk '{print $14 + $15}' "/proc/$1/stat" || echo 0; }
guest_ticks() { awk '/^cpu /{busy=$2+$3+$4+$7+$8+$9; print busy, busy+$5+$6}' /proc/stat; }

# What the program's settings look like through the kernel once it is done with the tty.
check_settings() { # case tty expected-latency-test
    name=$1
    tty=$2
    sys="/sys/class/tty/${tty#/dev/}/device"
    latency=$(cat "$sys/latency_timer" 2>/dev/null)
    termios=$(stty -F "$tty" -a 2>/dev/null | tr '\n' ' ')
    say "settings $name latency_timer=$latency stty: $termios"
    why=""
    case " $termios " in *"speed 38400 baud"*) ;; *) why="$why speed" ;; esac
    for flag in cs8 -parenb -cstopb -crtscts clocal -icanon -echo -opost -ixon; do
        case " $termios " in *" $flag "*) ;; *) why="$why $flag" ;; esac
    done
    if [ -z "$latency" ] || [ "$latency" -gt 4 ]; then
        why="$why latency_timer=$latency"
    fi
    if [ -n "$3" ] && [ "$latency" != "$3" ]; then
        why="$why latency_timer=$latency, not $3"
    fi
    if [ -z "$why" ]; then pass "$name" "latency_timer $latency, 38400 8N1 raw"; else fail "$name" "$why"; fi
}

# ---------------------------------------------------------------------------------------
# Stage 1: QEMU's own usb-serial (an FTDI chip) bound to ftdi_sio, its serial side a host
# pty served by kestrel-vdev. The host unplugs and replugs it through QEMU's monitor when
# it reads the lines this stage prints.

stage1_unplug_hook() {
    case "$1" in
    *"live Programming, please wait ( 30%)")
        # The host pulls the adapter on this line: the CPU the program spends from here
        # until it has the adapter back says whether it spun meanwhile.
        pid=$(pidof kestrel)
        [ -f /tmp/s1.gone ] || echo "$pid $(proc_ticks "$pid") $2" > /tmp/s1.gone
        ;;
    *"append USB adapter o.k.")
        if [ -f /tmp/s1.gone ] && [ ! -f /tmp/s1.back ]; then
            read -r pid ticks up < /tmp/s1.gone
            echo "$(( $(proc_ticks "$pid") - ticks )) $up $2" > /tmp/s1.back
        fi
        ;;
    esac
}

stage_1() {
    if [ ! -e /dev/ttyUSB0 ]; then
        sleep 2
    fi
    if [ ! -e /dev/ttyUSB0 ]; then
        fail s1-update "no /dev/ttyUSB0: ftdi_sio did not bind QEMU's usb-serial"
        return
    fi
    say "tty $(cat /sys/bus/usb/devices/*/product 2>/dev/null | tr '\n' ',')"

    # A whole update through /dev/ttyUSB0; the host checks the virtual device's image.
    set -- $(guest_ticks)
    busy0=$1 total0=$2
    KT_ONCE=1
    run_kestrel s1-update no_hook --port /dev/ttyUSB0
    KT_ONCE=
    set -- $(guest_ticks)
    say "figure s1-update-guest-cpu $(( (($1 - busy0) * 1000) / ($2 - total0 + 1) ))"
    say "figure s1-update-ms $(done_ms s1-update)"
    if [ "$(exit_code s1-update)" = 0 ] && has_line s1-update "append Update done o.k." &&
        has_line s1-update " result 0 updated" &&
        [ -n "$(done_ms s1-update)" ] && ! has_line s1-update "Update error"; then
        pass s1-update "exit 0, Update done o.k."
    else
        fail s1-update "exit $(exit_code s1-update), no clean update"
    fi
    check_settings s1-settings /dev/ttyUSB0 ""

    # The adapter pulled mid-programming (device_del at 30 %), back after the program
    # has let go of the tty (device_add at "Insert USB adapter please."): the error
    # line, never success before it; no CPU spin while it is gone; then a whole update.
    say "unplug-at 30"
    run_kestrel s1-unplug stage1_unplug_hook --port /dev/ttyUSB0
    error_at=$(grep -n -F "append Update error. Try again please." /tmp/s1-unplug.log | head -n 1 | cut -d: -f1)
    done_at=$(grep -n -F "append Update done o.k." /tmp/s1-unplug.log | head -n 1 | cut -d: -f1)
    why=""
    [ -n "$error_at" ] || why="$why no error line;"
    [ -n "$done_at" ] || why="$why no update after the replug;"
    if [ -n "$error_at" ] && [ -n "$done_at" ] && [ "$done_at" -lt "$error_at" ]; then
        why="$why success before the error line;"
    fi
    [ "$(exit_code s1-unplug)" = 0 ] || why="$why exit $(exit_code s1-unplug);"
    if [ -f /tmp/s1.back ]; then
        read -r ticks from to < /tmp/s1.back
        # Ticks are 1/100 s: a program that spun would have used about all of them, one
        # that polls with sleeps a few (its 1 ms polls cost more under emulation).
        gone_cs=$(awk -v a="$from" -v b="$to" 'BEGIN{printf "%d", (b - a) * 100}')
        say "figure s1-gone-cpu-ticks $ticks"
        say "figure s1-gone-cs $gone_cs"
        if [ "$ticks" -gt $(( gone_cs / 4 )) ]; then
            why="$why $ticks CPU ticks in $gone_cs cs without the adapter;"
        fi
    else
        why="$why the adapter never came back;"
    fi
    if [ -z "$why" ]; then pass s1-unplug "error line, no spin, next update done"; else fail s1-unplug "$why"; fi
    check_settings s1-settings-after /dev/ttyUSB0 ""
}

# ---------------------------------------------------------------------------------------
# Stage 2: kestrel-ft232r, a virtual FT232R on vhci-hcd, in the guest; the program finds
# it by its product string.

# start_ft232r N SERIAL: starts a virtual adapter in the background as $FTN; its tty
# paths go to /tmp/ftN.out (one line per plug-in), its state to /tmp/ftN.st.
start_ft232r() {
    kestrel-ft232r --serial "$2" --status "/tmp/ft$1.st" > "/tmp/ft$1.out" 2> "/tmp/ft$1.err" &
    eval "FT$1=$!"
}

# ttys_of N: how many ttys adapter N has announced so far; 0 before its output file
# exists (the background start may not have opened it yet).
ttys_of() {
    n=$(grep -c '^/dev/' "/tmp/ft$1.out" 2>/dev/null)
    echo "${n:-0}"
}

# wait_tty N COUNT: waits until adapter N has announced COUNT ttys; prints the last.
wait_tty() {
    i=0
    while [ "$(ttys_of "$1")" -lt "$2" ] && [ $i -lt 200 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    grep '^/dev/' "/tmp/ft$1.out" | tail -n 1
}

# Stalls the virtual adapter N has made up for so far (its process woke far too late:
# the machine or the guest stood still).
stalls_of() { sed -n 's/.* stalls \([0-9]*\) .*/\1/p' "/tmp/ft$1.st"; }

stop_ft232r() { # N
    eval "pid=\$FT$1"
    kill "$pid" 2>/dev/null
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    sed "s/^/KT ft$1 /" "/tmp/ft$1.out" "/tmp/ft$1.err"
}

# Unplugs adapter 1 and plugs it back 0.3 s later, while the program may still hold the
# old tty: the kernel then gives the new one another name.
replug1() {
    plugs=$(grep -c '^/dev/' /tmp/ft1.out)
    say "replug $1 $(uptime_s)"
    echo "$1 $(uptime_s)" >> /tmp/s2.replugs
    kill -USR1 "$FT1"
    sleep 0.3
    kill -USR2 "$FT1"
    say "replugged $1 as $(wait_tty 1 $((plugs + 1)))"
}

# A replug takes effect a moment after the line that asked for it, and the program may
# finish that phase on the old tty before it notices; so the next phase's replug waits until
# the program has opened the adapter again (found it under its new name), never for a line
# of the cycle that ran on while the adapter was going.
stage2_replug_hook() {
    phase=$(cat /tmp/s2.phase)
    case "$phase:$1" in
    "0:"*"append Device searching...")
        echo 1a > /tmp/s2.phase
        replug1 search
        ;;
    "1a:"*"append USB adapter o.k.")
        echo 1 > /tmp/s2.phase
        ;;
    "1:"*"append Device detected.")
        echo 2a > /tmp/s2.phase
        replug1 identify
        ;;
    "2a:"*"append USB adapter o.k.")
        echo 2 > /tmp/s2.phase
        ;;
    "2:"*"live Programming, please wait ( 20%)")
        echo 3 > /tmp/s2.phase
        echo "$2" > /tmp/s2.unplugged-at
        replug1 program
        ;;
    "3:"*"append Update error. Try again please.")
        echo 4 > /tmp/s2.phase
        read -r from < /tmp/s2.unplugged-at
        say "figure s2-detach-to-error-ms $(awk -v a="$from" -v b="$2" 'BEGIN{printf "%d", (b - a) * 1000}')"
        ;;
    "4:"*"live Programming, please wait (100%)")
        echo 5 > /tmp/s2.phase
        ;;
    "5:"*"append ID ("*)
        echo 6 > /tmp/s2.phase
        replug1 final
        ;;
    "6:"*"append Disconnect device please.")
        echo 7 > /tmp/s2.phase
        replug1 disconnect-wait
        ;;
    esac
}

stage_2() {
    if [ ! -w /sys/devices/platform/vhci_hcd.0/attach ]; then
        fail s2-update "no vhci_hcd.0 attach file"
        return
    fi
    start_ft232r 1 KT000001
    tty=$(wait_tty 1 1)
    say "tty $tty"
    if [ -z "$tty" ]; then
        fail s2-update "the kernel made no tty for the virtual FT232R"
        stop_ft232r 1
        return
    fi
    say "usb $(cat /sys/class/tty/${tty#/dev/}/device/../../manufacturer) / $(cat /sys/class/tty/${tty#/dev/}/device/../../product) / $(cat /sys/class/tty/${tty#/dev/}/device/../../bcdDevice) / $(cat /sys/class/tty/${tty#/dev/}/device/../../idVendor):$(cat /sys/class/tty/${tty#/dev/}/device/../../idProduct)"

    # A whole update, the adapter found by its product string.
    set -- $(guest_ticks)
    busy0=$1 total0=$2
    KT_ONCE=1
    run_kestrel s2-update no_hook
    KT_ONCE=
    set -- $(guest_ticks)
    say "figure s2-update-guest-cpu $(( (($1 - busy0) * 1000) / ($2 - total0 + 1) ))"
    say "figure s2-update-ms $(done_ms s2-update)"
    say "figure s2-update-stalls $(stalls_of 1)"
    if [ "$(exit_code s2-update)" = 0 ] && has_line s2-update "append Update done o.k." &&
        has_line s2-update " result 0 updated" &&
        [ -n "$(done_ms s2-update)" ] && ! has_line s2-update "Update error" &&
        has_line s2-update "append USB adapter o.k."; then
        pass s2-update "found by product string, exit 0, Update done o.k."
    else
        fail s2-update "exit $(exit_code s2-update), no clean update"
    fi
    # The latency timer the program set, as sysfs shows it and as the chip holds it.
    chip_latency=$(sed -n 's/^chip .* latency \([0-9]*\) .*/\1/p' /tmp/ft1.st)
    say "chip $(grep '^chip ' /tmp/ft1.st)"
    say "counters $(grep '^counters ' /tmp/ft1.st)"
    check_settings s2-latency "$tty" 4
    if [ "$chip_latency" != 4 ]; then fail s2-chip-latency "the chip holds $chip_latency ms"; else pass s2-chip-latency "4 ms"; fi

    # Unplugged at each phase and plugged back as a new tty: found again by product
    # string each time, and the update completes.
    echo 0 > /tmp/s2.phase
    : > /tmp/s2.replugs
    KT_LIMIT_S=300
    run_kestrel s2-replug stage2_replug_hook
    KT_LIMIT_S=150
    names=$(grep -c '^/dev/' /tmp/ft1.out)
    distinct=$(grep '^/dev/' /tmp/ft1.out | sort -u | wc -l)
    opens=$(count_lines s2-replug "append USB adapter o.k.")
    replugs=$(wc -l < /tmp/s2.replugs)
    say "ttys $(grep '^/dev/' /tmp/ft1.out | tr '\n' ' ')"
    why=""
    [ "$replugs" -ge 5 ] || why="$why only $replugs replugs;"
    [ "$distinct" -ge 2 ] || why="$why never a new tty name;"
    [ "$opens" -ge 5 ] || why="$why opened $opens times;"
    has_line s2-replug "append Update done o.k." || why="$why no completed update;"
    [ "$(exit_code s2-replug)" = 0 ] || why="$why exit $(exit_code s2-replug);"
    if [ -z "$why" ]; then
        pass s2-replug "$replugs replugs, $names plug-ins under $distinct tty names, found each time, update done"
    else
        fail s2-replug "$why"
    fi
    stop_ft232r 1

    # Two virtual FT232Rs, two programs at once, each on its own --port.
    start_ft232r 2 KT000002
    tty2=$(wait_tty 2 1)
    start_ft232r 3 KT000003
    tty3=$(wait_tty 3 1)
    say "two $tty2 $tty3"
    set -- $(guest_ticks)
    busy0=$1 total0=$2
    # Looping, as at a bench: under software emulation a record attempt now and then misses
    # its deadline while two programs share the guest's one CPU, and a failed update is then
    # followed by the next (the figures count the failed attempts).
    run_kestrel s2-two-a no_hook --port "$tty2" &
    first=$!
    run_kestrel s2-two-b no_hook --port "$tty3"
    wait "$first"
    set -- $(guest_ticks)
    say "figure s2-two-guest-cpu $(( (($1 - busy0) * 1000) / ($2 - total0 + 1) ))"
    say "figure s2-two-a-ms $(done_ms s2-two-a)"
    say "figure s2-two-b-ms $(done_ms s2-two-b)"
    say "figure s2-two-stalls $(( $(stalls_of 2) + $(stalls_of 3) ))"
    why=""
    for t in s2-two-a s2-two-b; do
        [ "$(exit_code $t)" = 0 ] && has_line $t "append Update done o.k." &&
            has_line $t " result 0 updated" || why="$why $t did not complete;"
    done
    if [ -z "$why" ]; then pass s2-two "both updated at once"; else fail s2-two "$why"; fi
    stop_ft232r 2
    stop_ft232r 3
    for n in 2 3; do
        say "holds ft$n $(grep -c 'complete yes updates 1' /tmp/ft$n.st)"
    done
}

# ---------------------------------------------------------------------------------------
# Stage 3: the station. QEMU's two usb-serial chips (FTDI, "QEMU USB SERIAL") named with
# --port; then the station without --port, finding virtual FT232Rs (kestrel-ft232r on
# vhci-hcd) as they are attached one after another, each a slot of its physical port; one
# is detached mid-programming and attached again on the same port.

# Facts from the station's JSON events (/tmp/TAG.events) and records (/tmp/TAG.jsonl).
events_of() { # tag event slot
    grep "\"event\":\"$2\"" "/tmp/$1.events" 2>/dev/null | grep "\"slot\":\"$3\""
}
records_of() { # tag slot outcome
    grep "\"slot\":\"$2\"" "/tmp/$1.jsonl" 2>/dev/null | grep -c "\"outcome\":\"$3\""
}
# wait_event TAG EVENT SLOT PATTERN SECONDS: until an event of the slot matches the pattern.
wait_event() {
    i=0
    while [ $i -lt $(($5 * 5)) ]; do
        if events_of "$1" "$2" "$3" | grep -q -- "$4"; then
            return 0
        fi
        sleep 0.2
        i=$((i + 1))
    done
    return 1
}
# start_station TAG ARGS...: the station in JSON mode, in the background, as $STATION.
start_station() {
    tag=$1
    shift
    kestrel --station --json --record "/tmp/$tag.jsonl" "$@" > "/tmp/$tag.events" 2> "/tmp/$tag.err" &
    STATION=$!
}
# end_station TAG: waits up to 120 s for the station to end by itself, sets $code to its
# exit code, and puts its events (but progress), words and records on the console.
end_station() {
    i=0
    while kill -0 "$STATION" 2>/dev/null && [ $i -lt 600 ]; do sleep 0.2; i=$((i + 1)); done
    kill -0 "$STATION" 2>/dev/null && kill -KILL "$STATION"
    wait "$STATION"
    code=$?
    grep -v '"event":"progress"' "/tmp/$1.events" | sed "s/^/KT $1-event /"
    sed "s/^/KT $1-err /" "/tmp/$1.err"
    sed "s/^/KT $1-record /" "/tmp/$1.jsonl" 2>/dev/null
}

stage_3() {
    # QEMU's two chips, named: a lot of two, one device each.
    i=0
    while { [ ! -e /dev/ttyUSB0 ] || [ ! -e /dev/ttyUSB1 ]; } && [ $i -lt 50 ]; do sleep 0.2; i=$((i + 1)); done
    start_station s3-ports --port /dev/ttyUSB0 --port /dev/ttyUSB1 --count 2
    end_station s3-ports
    why=""
    [ "$code" = 0 ] || why="$why exit $code;"
    for slot in 1 2; do
        [ "$(records_of s3-ports $slot updated)" = 1 ] || why="$why slot $slot has no updated record;"
    done
    phys=$(grep -c '"physical_port":"[0-9]*-[0-9.]*"' /tmp/s3-ports.jsonl)
    [ "$phys" = 2 ] || why="$why $phys records with a physical port;"
    if [ -z "$why" ]; then pass s3-ports "two QEMU chips by --port, one update each, exit 0"; else fail s3-ports "$why"; fi

    # Virtual FT232Rs found as they come.
    if [ ! -w /sys/devices/platform/vhci_hcd.0/attach ]; then
        fail s3-found "no vhci_hcd.0 attach file"
        return
    fi
    start_station s3-found
    start_ft232r 4 KT000004
    wait_tty 4 1 > /dev/null
    wait_event s3-found slot 1 '"physical_port":"[0-9]' 30 || say "s3 slot 1 never appeared"
    start_ft232r 5 KT000005
    wait_tty 5 1 > /dev/null
    # The second adapter's device under way: its adapter detached at 20 %.
    if wait_event s3-found progress 2 '"percent":2[0-9]' 150; then
        say "s3 detach ft5 $(uptime_s)"
        kill -USR1 "$FT5"
        # Its slot shows the error; the first slot goes on.
        wait_event s3-found slot 2 '"state":"failed"' 60 && say "s3 slot 2 failed $(uptime_s)"
        sleep 2
        plugs=$(ttys_of 5)
        kill -USR2 "$FT5"
        say "s3 attached ft5 again as $(wait_tty 5 $((plugs + 1)))"
        wait_event s3-found outcome 2 '"name":"updated"' 150 && say "s3 slot 2 updated $(uptime_s)"
    else
        say "s3 slot 2 never reached 20 %"
    fi
    wait_event s3-found outcome 1 '"name":"updated"' 150
    kill -INT "$STATION"
    end_station s3-found
    stop_ft232r 4
    stop_ft232r 5
    why=""
    slots=$(grep '"event":"slot"' /tmp/s3-found.events | sed -n 's/.*"slot":"\([^"]*\)".*/\1/p' | sort -u | tr '\n' ' ')
    [ "$slots" = "1 2 " ] || why="$why slots seen: $slots;"
    [ "$(records_of s3-found 1 updated)" -ge 1 ] || why="$why slot 1 has no updated record;"
    [ "$(grep '"slot":"1"' /tmp/s3-found.jsonl | grep -vc '"outcome":"updated"')" = 0 ] ||
        why="$why slot 1 has a record other than updated;"
    first2=$(grep '"slot":"2"' /tmp/s3-found.jsonl | head -n 1 | sed -n 's/.*"outcome":"\([^"]*\)".*/\1/p')
    [ -n "$first2" ] && [ "$first2" != updated ] || why="$why slot 2's first record is '$first2', not a failure;"
    [ "$(records_of s3-found 2 updated)" -ge 1 ] || why="$why slot 2 has no update after the replug;"
    ports2=$(grep '"slot":"2"' /tmp/s3-found.jsonl | sed -n 's/.*"physical_port":"\([^"]*\)".*/\1/p' | sort -u | wc -l)
    [ "$ports2" = 1 ] || why="$why slot 2's records name $ports2 physical ports;"
    [ "$code" = 4 ] || why="$why exit $code (4: a device failed);"
    grep -q '"hotplug":"sysfs scan"' /tmp/s3-found.events || why="$why not found by the sysfs scan;"
    if [ -z "$why" ]; then
        pass s3-found "two virtual FT232Rs found as attached; slot 2 detached mid-programming ($first2), back on its port and updated; slot 1 unaffected"
    else
        fail s3-found "$why"
    fi
    for n in 4 5; do
        say "holds ft$n $(grep -c 'complete yes updates 1' /tmp/ft$n.st)"
    done
}
