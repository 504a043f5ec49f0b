#!/usr/bin/env python3
"""kestrel-vdev under load: what each virtual device costs and how late its bytes come.

Runs N slots at once, each a kestrel-vdev --scenario SCENARIO and one
`kestrel --once --port PTY --record FILE` on its pty, optionally beside busy loops
(`yes > /dev/null`) that hold the processors, and prints per slot:

  wall         the update, from the program's "USB adapter o.k." to its outcome line
  ratio        wall / the same update on the virtual clock (kestrel --simulate --virtual-time)
  failed       failed attempts in the program's record (identity, record, final packet)
  vdev cpu     the virtual device's user + system CPU during the update, % of one core
  wakes/s      the virtual device's voluntary context switches per second (its sleeps)
  rq wait      the virtual device's mean wait on the run queue per time slice it ran
               (/proc/PID/schedstat)
  writes/s     the virtual device's writes to its pty per second of the update
  vdev late    the virtual device's own pacing trace (KESTREL_VDEV_TIMING): the most a
               write's first byte came after its time on the wire, over the device's run
  kestrel cpu  the program's CPU during the update, % of one core
  echo late    from the program's echo timing trace (KESTREL_TTY_TIMING): how long after
               its time on the line the last byte of a record's echo reached the program,
               median and worst over the slot's records (the program's own write return
               and poll included)
  margin       the least of the 100 ms echo window left over the slot's records

With --kernel-trace (root, tracefs mounted at /sys/kernel/tracing) it also times the
kernel's pty flush work (flush_to_ldisc on the unbound workqueue), which carries every
byte written to a pty on to the other side: how often it was queued, and how long each
queued run waited for a kernel worker to start it.

With --batch-us N the virtual devices write the pty on a grid of N µs instead of their
own (KESTREL_VDEV_BATCH_US; 0: a write for every byte as it falls due).

Usage: vdev_load.py [--bin DIR] [--slots N] [--busy K] [--scenario NAME] [--realtime]
                    [--batch-us N] [--kernel-trace] [--out DIR]

Exit status 0 when every slot updated without a failed attempt. Run it with the machine
otherwise quiet.
"""
import argparse
import json
import os
import re
import selectors
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

START_LINE = "USB adapter o.k."
UPDATED_LINE = " result 0 updated"
OUTCOME_MARK = " result "
UPDATE_TIMEOUT_S = 300
TICKS = os.sysconf("SC_CLK_TCK")
TRACEFS = "/sys/kernel/tracing"


def proc_figures(pid):
    """CPU seconds, run-queue wait seconds, time slices and voluntary switches of a process
    so far; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open(f"/proc/{pid}/schedstat") as f:
            _, waited_ns, slices = (int(x) for x in f.read().split())
        voluntary = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    voluntary = int(line.split()[1])
    except (OSError, ValueError):
        return None
    # After the command: the state is field 0, utime 11, stime 12.
    cpu = (int(fields[11]) + int(fields[12])) / TICKS
    return {"cpu": cpu, "wait": waited_ns / 1e9, "slices": slices, "wakes": voluntary}


def diff(after, before):
    if after is None or before is None:
        return None
    return {k: after[k] - before[k] for k in after}


def failed_attempts(record_path):
    try:
        with open(record_path) as f:
            lines = [line for line in f if line.strip()]
    except OSError:
        return None
    if not lines:
        return None
    failed = json.loads(lines[-1]).get("failed_attempts")
    if not isinstance(failed, dict):
        return None
    return sum(failed.get(k, 0) for k in ("identity", "records", "final"))


def words_to_numbers(line):
    words = line.split()
    out = {}
    for i in range(len(words) - 1):
        try:
            out.setdefault(words[i], float(words[i + 1]))
        except ValueError:
            pass
    return out


def echo_figures(trace_path):
    """(lateness of each record echo's last byte in ms, least margin in ms)."""
    late = []
    margins = []
    try:
        with open(trace_path) as f:
            for line in f:
                if not line.startswith("len "):
                    continue
                v = words_to_numbers(line)
                margins.append(v["margin"] / 1e3)
                if v["present"] >= 0:
                    late.append((v["present"] - v["line"]) / 1e3)
    except (OSError, KeyError):
        pass
    return late, (min(margins) if margins else None)


def pacing_figures(trace_path):
    """The virtual device's pacing trace (its last line), or None."""
    try:
        with open(trace_path) as f:
            lines = [line for line in f if line.startswith("seconds ")]
    except OSError:
        return None
    if not lines:
        return None
    v = words_to_numbers(lines[-1])
    v["worst"] = words_to_numbers(lines[-1].replace("late worst", "worst"))["worst"]
    return v


def virtual_span(kestrel, scenario):
    """Seconds from the adapter line to the outcome on the virtual clock."""
    out = subprocess.run([kestrel, f"--simulate={scenario}", "--virtual-time"],
                         capture_output=True, text=True, timeout=UPDATE_TIMEOUT_S).stdout
    start = None
    for line in out.splitlines():
        if not line[:1].isdigit():
            continue
        ms = int(line.split()[0])
        if start is None and START_LINE in line:
            start = ms
        elif start is not None and OUTCOME_MARK in line:
            return (ms - start) / 1000
    raise RuntimeError("no outcome in the virtual-time transcript")


class KernelTrace:
    """The pty flush work's queueings and starts, in a tracefs instance of its own."""

    def __init__(self):
        self.instance = None
        self.problem = None
        address = None
        try:
            with open("/proc/kallsyms") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 3 and parts[2] == "flush_to_ldisc":
                        address = int(parts[0], 16)
                        break
        except OSError:
            pass
        if not address:
            self.problem = "flush_to_ldisc's address is hidden (not root?)"
            return
        if not os.path.isdir(os.path.join(TRACEFS, "instances")):
            self.problem = f"tracefs is not mounted at {TRACEFS}"
            return
        self.instance = os.path.join(TRACEFS, "instances", f"vdev-load-{os.getpid()}")
        try:
            os.mkdir(self.instance)
            self.write("buffer_size_kb", "65536")
            self.write("trace_clock", "mono")
            for event in ("workqueue_queue_work", "workqueue_execute_start"):
                self.write(f"events/workqueue/{event}/filter", f"function == {address:#x}")
                self.write(f"events/workqueue/{event}/enable", "1")
            self.write("tracing_on", "1")
        except OSError as e:
            self.problem = f"tracefs: {e}"
            self.close()

    def write(self, name, text):
        with open(os.path.join(self.instance, name), "w") as f:
            f.write(text)

    def stop(self):
        """The waits of the runs, in ms, and the span the trace covers in seconds."""
        if self.instance is None:
            return None
        self.write("tracing_on", "0")
        queued = {}
        waits = []
        first = last = None
        pattern = re.compile(r" (\d+\.\d+): workqueue_(queue_work|execute_start): "
                             r"work struct[= ](\w+)")
        with open(os.path.join(self.instance, "trace")) as f:
            for line in f:
                m = pattern.search(line)
                if not m:
                    continue
                t = float(m.group(1))
                first = t if first is None else first
                last = t
                if m.group(2) == "queue_work":
                    queued.setdefault(m.group(3), t)
                elif m.group(3) in queued:
                    waits.append(1e3 * (t - queued.pop(m.group(3))))
        self.close()
        return waits, (last - first if first is not None else 0.0)

    def close(self):
        if self.instance is not None and os.path.isdir(self.instance):
            try:
                self.write("tracing_on", "0")
            except OSError:
                pass
            os.rmdir(self.instance)
        self.instance = None


class Slot:
    def __init__(self, index, args, folder, selector):
        self.index = index
        self.record = os.path.join(folder, f"slot{index}.records.jsonl")
        self.trace = os.path.join(folder, f"slot{index}.echo-timing.txt")
        self.pacing = os.path.join(folder, f"slot{index}.vdev-timing.txt")
        for stale in (self.record, self.trace, self.pacing):  # each is appended to
            if os.path.exists(stale):
                os.remove(stale)
        vdev_argv = [os.path.join(args.bin, "tools/vdev/kestrel-vdev"), "--scenario",
                     args.scenario]
        if args.realtime:
            vdev_argv = ["chrt", "-f", "20"] + vdev_argv
        env = dict(os.environ, KESTREL_VDEV_TIMING=self.pacing)
        if args.batch_us is not None:
            env["KESTREL_VDEV_BATCH_US"] = str(args.batch_us)
        self.vdev = subprocess.Popen(vdev_argv, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=env)
        self.pty = self.vdev.stdout.readline().strip()
        if not self.pty.startswith("/dev/"):
            raise RuntimeError(f"slot {index}: kestrel-vdev printed no pty ({self.pty!r})")
        self.kestrel = subprocess.Popen(
            [os.path.join(args.bin, "ui/console/kestrel"), "--once", "--port", self.pty,
             "--record", self.record],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=dict(os.environ, KESTREL_TTY_TIMING=self.trace))
        os.set_blocking(self.kestrel.stdout.fileno(), False)
        selector.register(self.kestrel.stdout, selectors.EVENT_READ, self)
        self.pending = b""
        self.start = None
        self.end = None
        self.updated = False
        self.vdev_at_start = self.kestrel_at_start = None
        self.vdev_used = self.kestrel_used = None
        self.last_line = ""

    def take(self, data):
        """Lines of the program's output as they come; figures at the start and the end."""
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        for raw in lines:
            line = raw.decode(errors="replace")
            self.last_line = line
            if self.start is None and START_LINE in line:
                self.start = time.monotonic()
                self.vdev_at_start = proc_figures(self.vdev.pid)
                self.kestrel_at_start = proc_figures(self.kestrel.pid)
            elif self.start is not None and self.end is None and OUTCOME_MARK in line:
                self.end = time.monotonic()
                self.updated = UPDATED_LINE in line
                self.vdev_used = diff(proc_figures(self.vdev.pid), self.vdev_at_start)
                self.kestrel_used = diff(proc_figures(self.kestrel.pid), self.kestrel_at_start)

    def stop(self):
        for p in (self.kestrel, self.vdev):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in (self.kestrel, self.vdev):
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def percent(used, seconds):
    return 100 * used / seconds if seconds > 0 else 0.0


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default="build/linux", help="the build folder")
    parser.add_argument("--slots", type=int, default=1, help="updates at once")
    parser.add_argument("--busy", type=int, default=0, help="busy loops beside them")
    parser.add_argument("--scenario", default="healthy")
    parser.add_argument("--realtime", action="store_true",
                        help="the virtual devices under chrt -f 20")
    parser.add_argument("--batch-us", type=int,
                        help="the virtual devices' write grid in µs (0: every byte)")
    parser.add_argument("--kernel-trace", action="store_true",
                        help="time the kernel's pty flush work (root, tracefs)")
    parser.add_argument("--out", help="keep the records and traces here")
    args = parser.parse_args(argv)
    if args.slots < 1 or args.busy < 0:
        parser.error("--slots is at least 1 and --busy at least 0")
    kestrel = os.path.join(args.bin, "ui/console/kestrel")
    virtual_s = virtual_span(kestrel, args.scenario)

    folder = args.out or tempfile.mkdtemp(prefix="vdev-load.")
    os.makedirs(folder, exist_ok=True)
    kernel = KernelTrace() if args.kernel_trace else None
    busy = [subprocess.Popen(["/bin/sh", "-c", "exec yes > /dev/null"])
            for _ in range(args.busy)]
    selector = selectors.DefaultSelector()
    slots = []
    flush = None
    try:
        for i in range(args.slots):
            slots.append(Slot(i + 1, args, folder, selector))
        deadline = time.monotonic() + UPDATE_TIMEOUT_S
        open_streams = len(slots)
        while open_streams > 0 and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1):
                data = key.fileobj.read()
                if data:
                    key.data.take(data)
                elif data is not None:  # end of output: the program has ended
                    selector.unregister(key.fileobj)
                    open_streams -= 1
        if kernel is not None:
            flush = kernel.stop()
    finally:
        if kernel is not None:
            kernel.close()
        for slot in slots:
            slot.stop()
        for loop in busy:
            loop.terminate()
            loop.wait()

    print(f"{args.slots} slot(s), {args.busy} busy loop(s), scenario {args.scenario}, "
          f"kestrel-vdev {'at real-time priority' if args.realtime else 'at normal priority'}"
          f"{'' if args.batch_us is None else f', write grid {args.batch_us} µs'}; "
          f"virtual update {virtual_s:.3f} s")
    print(f"{'slot':>4} {'wall s':>8} {'ratio':>7} {'failed':>6} {'vdev cpu':>8} "
          f"{'wakes/s':>7} {'rq wait':>8} {'writes/s':>8} {'vdev late':>9} "
          f"{'kestrel cpu':>11} {'echo late med / worst':>22} {'margin':>9}")
    worst_ratio = 0.0
    all_failed = 0
    vdev_cpu = []
    for slot in slots:
        late, margin = echo_figures(slot.trace)
        failed = failed_attempts(slot.record)
        all_failed += failed or 0
        if slot.end is None or not slot.updated:
            print(f"{slot.index:>4} no update (last line: {slot.last_line!r}); failed attempts "
                  f"{'?' if failed is None else failed}")
            continue
        wall = slot.end - slot.start
        worst_ratio = max(worst_ratio, wall / virtual_s)
        v = slot.vdev_used
        k = slot.kestrel_used
        vdev_cpu.append(percent(v["cpu"], wall))
        rq = 1e3 * v["wait"] / v["slices"] if v["slices"] else 0.0
        pacing = pacing_figures(slot.pacing)
        writes = f"{pacing['writes'] / wall:.0f}" if pacing else "-"
        own_late = f"{pacing['worst'] / 1e3:.2f} ms" if pacing else "-"
        echo = (f"{statistics.median(late):.2f} / {max(late):.2f} ms" if late else "-")
        print(f"{slot.index:>4} {wall:>8.3f} {wall / virtual_s:>7.4f} "
              f"{'?' if failed is None else failed:>6} {vdev_cpu[-1]:>7.2f}% "
              f"{v['wakes'] / wall:>7.0f} {rq:>6.3f}ms {writes:>8} {own_late:>9} "
              f"{percent(k['cpu'], wall):>10.2f}% {echo:>22} "
              f"{'-' if margin is None else f'{margin:.2f} ms':>9}")
    done = sum(1 for s in slots if s.updated)
    print(f"updated {done} of {len(slots)}; failed attempts {all_failed}; worst ratio "
          f"{worst_ratio:.4f}; kestrel-vdev CPU mean "
          f"{statistics.mean(vdev_cpu) if vdev_cpu else 0:.2f}% of a core")
    if kernel is not None:
        if flush is None:
            print(f"pty flush work: not traced ({kernel.problem})")
        elif flush[0]:
            waits, span = flush
            print(f"pty flush work: {len(waits)} runs in {span:.1f} s "
                  f"({len(waits) / span if span else 0:.0f} a second); wait from queued to "
                  f"started: median {statistics.median(waits):.3f} ms, 99th percentile "
                  f"{quantile(waits, 0.99):.3f} ms, worst {max(waits):.1f} ms; runs that "
                  f"waited over 10 ms: {sum(1 for w in waits if w > 10)}, over 100 ms: "
                  f"{sum(1 for w in waits if w > 100)}")
        else:
            print("pty flush work: no run traced")
    if not args.out:
        shutil.rmtree(folder, ignore_errors=True)
    return 0 if done == len(slots) and all_failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
