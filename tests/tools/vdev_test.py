#!/usr/bin/env python3
"""The virtual device as a bench operator and a fixture's script drive it.

  operator      kestrel-vdev's socket by hand: SIGUSR1 takes the device out and keeps the
                socket empty, SIGUSR2 puts the next one in; the lines "unplug" and "next"
                appended to its --control file do the same; what it holds is read back
                from its --status file.
  loop          the fixture loop of docs/linux.md, run as written there, against a
                stand-in kestrel that exits with the codes of a table: which codes end the
                loop, and that the record file's folder is made.
  loop-vdev     the same loop against the real program and kestrel-vdev --swap-on-close
                (real time, about 20 s): every run meets a new device, each device after
                the one before without a restart of the virtual device.
  bridge        kestrel --once against the bridge scenario on the pty (real time, about
                45 s): both the device behind and the one in front are programmed, and
                the run exits 0. A pty carries no break, and the run once ended "up to
                date" (exit 10) with the front device never programmed.
  pacing        a long write's echo on the pty: intact and in order, at the line's pace
                and not much later, in batched writes of the pty rather than one per
                byte (the tool's own trace, KESTREL_VDEV_TIMING); with
                KESTREL_VDEV_BATCH_US=0 a write for every byte.

Usage: vdev_test.py CASE --source DIR --vdev PROGRAM [--kestrel PROGRAM]
"""
import argparse
import json
import os
import re
import select
import signal
import stat
import termios
import tty
import subprocess
import sys
import tempfile
import time


class Failure(Exception):
    pass


def expect(what, expected, actual):
    if expected != actual:
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")


class Vdev:
    """kestrel-vdev in the background: its pty, its status file, its output lines."""

    def __init__(self, program, folder, *options):
        self.status = os.path.join(folder, "vdev.status")
        self.process = subprocess.Popen(
            [program, "--status", self.status, *options], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        self.pty = self.process.stdout.readline().strip()
        if not self.pty.startswith("/dev/"):
            self.stop()
            raise Failure(f"kestrel-vdev printed no pty: {self.pty!r}")

    def line(self):
        return self.process.stdout.readline().strip()

    def plugged(self, timeout=5.0):
        """The front devices plugged in, once the status file says so (it is rewritten
        every half second); waits for the next rewrite."""
        before = os.stat(self.status).st_mtime_ns if os.path.exists(self.status) else 0
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.status) and os.stat(self.status).st_mtime_ns != before:
                break
            time.sleep(0.05)
        with open(self.status) as f:
            return [int(m.group(1)) for m in
                    re.finditer(r"^device (\d+) slot .* plugged yes$", f.read(), re.M)]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        out, err = self.process.communicate(timeout=20)
        return out, err


def case_operator(args, folder):
    control = os.path.join(folder, "vdev.control")
    with open(control, "w") as f:
        f.write("next\n")  # an old line: not a command
    vdev = Vdev(args.vdev, folder, "--scenario", "healthy", "--control", control)
    try:
        expect("plugged at the start", [0], vdev.plugged())
        vdev.process.send_signal(signal.SIGUSR1)
        expect("SIGUSR1", "unplugged device 0", vdev.line())
        expect("plugged after SIGUSR1", [], vdev.plugged())
        vdev.process.send_signal(signal.SIGUSR1)
        expect("SIGUSR1 on an empty socket", "unplugged: no device was plugged in", vdev.line())
        vdev.process.send_signal(signal.SIGUSR2)
        expect("SIGUSR2", "plugged device 1", vdev.line())
        expect("plugged after SIGUSR2", [1], vdev.plugged())
        vdev.process.send_signal(signal.SIGUSR2)  # a swap
        expect("SIGUSR2 again", "plugged device 2", vdev.line())
        expect("plugged after the swap", [2], vdev.plugged())
        with open(control, "a") as f:
            f.write("unplug\n")
        expect("control: unplug", "unplugged device 2", vdev.line())
        expect("plugged after unplug", [], vdev.plugged())
        with open(control, "a") as f:
            f.write("  next \nnonsense\n")
        expect("control: next", "plugged device 3", vdev.line())
        expect("plugged after next", [3], vdev.plugged())
    finally:
        out, err = vdev.stop()
    if "control: unknown command 'nonsense' (unplug, next)" not in err:
        raise Failure(f"an unknown command was not told: {err!r}")
    expect("exit status", 0, vdev.process.returncode)


def fixture_loop(source, folder, port):
    """The loop of docs/linux.md, with the port of this run."""
    with open(os.path.join(source, "docs/linux.md")) as f:
        text = f.read()
    after = text.index("An example fixture loop")
    start = text.index("```\n", after) + 4
    script = text[start:text.index("```", start)]
    script, n = re.subn(r"^port=.*$", f"port={port}", script, flags=re.M)
    expect("port lines in the loop", 1, n)
    path = os.path.join(folder, "loop.sh")
    with open(path, "w") as f:
        f.write(script)
    return path


def run_loop(script, home, keys, path_first=None):
    env = dict(os.environ, HOME=home)
    if path_first:
        env["PATH"] = path_first + os.pathsep + env["PATH"]
    run = subprocess.run(["sh", script], input=keys, env=env, capture_output=True, text=True,
                         timeout=300)
    said = run.stdout.replace("Insert a device and press Enter (q ends): ", "\n")
    return run.returncode, [line for line in said.splitlines() if line.strip()]


def case_loop(args, folder):
    stub = os.path.join(folder, "bin")
    os.mkdir(stub)
    with open(os.path.join(stub, "kestrel"), "w") as f:
        f.write('#!/bin/sh\n'
                'echo "$*" >> "$STUB_CALLS"\n'
                'code=$(sed -n "$(wc -l < "$STUB_CALLS")p" "$STUB_CODES")\n'
                'exit "$code"\n')
    os.chmod(os.path.join(stub, "kestrel"), stat.S_IRWXU)
    script = fixture_loop(args.source, folder, "/dev/serial/by-id/usb-test-if00-port0")
    cases = [
        # exit codes in turn, the keys pressed, the loop's exit status, the runs, last line
        ([0, 10, 30, 20, 0], "\n\n\n\n\nq\n", 0, 5, None),
        ([0, 1, 0], "\n\n\n", 1, 2, "STOP: exit 1, see the message above"),
        ([2, 0], "\n\n", 1, 1, "STOP: exit 2, see the message above"),
        ([30, 31, 0], "\n\n\n", 1, 2, "STOP: exit 31, see the message above"),
        ([33], "\n\n", 1, 1, "STOP: exit 33, see the message above"),
        ([0, 5, 0], "\n\n\n", 1, 2, "STOP: exit 5, see the message above"),
    ]
    for codes, keys, status, runs, last in cases:
        home = tempfile.mkdtemp(dir=folder)
        calls = os.path.join(home, "calls")
        with open(os.path.join(home, "codes"), "w") as f:
            f.write("".join(f"{c}\n" for c in codes))
        os.environ.update(STUB_CALLS=calls, STUB_CODES=os.path.join(home, "codes"))
        code, outputs = run_loop(script, home, keys, stub)
        with open(calls) as f:
            made = f.read().splitlines()
        where = f"codes {codes}"
        expect(f"{where}: the loop's exit status", status, code)
        expect(f"{where}: runs of kestrel", runs, len(made))
        if last:
            expect(f"{where}: the last line", last, outputs[-1].strip())
        records = os.path.join(home, "kestrel", "station1.jsonl")
        expect(f"{where}: the record file's folder made", True,
               os.path.isdir(os.path.dirname(records)))
        expect(f"{where}: the command", "--once --port /dev/serial/by-id/usb-test-if00-port0 "
               f"--timeout 30 --record {records}", made[0])


def case_loop_vdev(args, folder):
    vdev = Vdev(args.vdev, folder, "--scenario", "up-to-date", "--swap-on-close",
                "--devices", "3")
    try:
        script = fixture_loop(args.source, folder, vdev.pty)
        kestrel_dir = os.path.join(folder, "bin")
        os.mkdir(kestrel_dir)
        os.symlink(os.path.abspath(args.kestrel), os.path.join(kestrel_dir, "kestrel"))
        code, outputs = run_loop(script, folder, "\n\n\nq\n", kestrel_dir)
    finally:
        held, _ = vdev.stop()
    expect("the loop's exit status", 0, code)
    expect("what the loop said", ["PASS: already up to date"] * 3,
           [o.strip() for o in outputs])
    with open(os.path.join(folder, "kestrel", "station1.jsonl")) as f:
        records = [json.loads(line) for line in f]
    expect("devices met, by number1", [100, 101, 102],
           [r["identity"]["number1"] for r in records])
    expect("outcomes", ["up-to-date"] * 3, [r["outcome"] for r in records])
    if "summary up-to-date: 3 of 3 devices plugged in" not in held:
        raise Failure(f"kestrel-vdev did not serve three devices:\n{held}")


def case_bridge(args, folder):
    vdev = Vdev(args.vdev, folder, "--scenario", "bridge")
    try:
        run = subprocess.run([args.kestrel, "--once", "--port", vdev.pty, "--timeout", "30"],
                             capture_output=True, text=True, timeout=240)
    finally:
        held, _ = vdev.stop()
    expect("the run's exit status", 0, run.returncode)
    first = [line for line in held.splitlines() if line.startswith("device 0 ")]
    expect("device 0 and the one behind it, programmed", 2,
           sum(" complete yes updates 1 " in line for line in first))

BYTE_S = 10 / 38400


def echo_of(pty, data, timeout):
    """Writes data to the pty and reads until as many bytes came back: (the bytes, seconds
    from the write to the last of them)."""
    fd = os.open(pty, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        time.sleep(0.1)  # the open stands for a break of 20 ms: the line is quiet after it
        got = b""
        start = time.monotonic()
        os.write(fd, data)
        deadline = start + timeout
        while len(got) < len(data) and time.monotonic() < deadline:
            if select.select([fd], [], [], 0.05)[0]:
                got += os.read(fd, 4096)
        return got, time.monotonic() - start
    finally:
        os.close(fd)


def case_pacing(args, folder):
    data = bytes(i * 7 % 251 for i in range(2078))  # a record's length; no frame in it
    line_s = len(data) * BYTE_S
    # (write grid in µs or None for the tool's own, fewest and most pty writes for the echo:
    # some 270 ticks of 2 ms, and writes at other wake-ups, such as the reads of the
    # program's bytes as the pty passes them on; a write per byte, bar late wake-ups, with 0)
    quarter = len(data) // 4
    for grid, fewest, most in ((None, 1, quarter), ("0", quarter + 1, len(data))):
        timing = os.path.join(folder, f"vdev-timing-{grid}")
        env = dict(os.environ, KESTREL_VDEV_TIMING=timing)
        if grid is not None:
            env["KESTREL_VDEV_BATCH_US"] = grid
        process = subprocess.Popen([args.vdev, "--scenario", "healthy"], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            pty = process.stdout.readline().strip()
            got, took = echo_of(pty, data, line_s + 5)
        finally:
            process.send_signal(signal.SIGTERM)
            process.communicate(timeout=20)
        what = f"grid {grid or 'default'}"
        expect(f"{what}: the echo", data, got[:len(data)])
        # The write goes out at the line's pace: the echo cannot be complete before the
        # line carried it, and it keeps up (the program waits 100 ms for it).
        if not line_s - 0.005 <= took <= line_s + 0.06:
            raise Failure(f"{what}: echo complete after {took * 1e3:.1f} ms; the line takes "
                          f"{line_s * 1e3:.1f} ms")
        with open(timing) as f:
            values = dict(re.findall(r"(\w+) (\d+(?:\.\d+)?)", f.read()))
        expect(f"{what}: bytes the pty refused", "0", values.get("lost"))
        writes = int(values["writes"])
        if not fewest <= writes <= most:
            raise Failure(f"{what}: {writes} pty writes for the echo, expected {fewest} to "
                          f"{most}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["operator", "loop", "loop-vdev", "bridge", "pacing"])
    parser.add_argument("--source", required=True)
    parser.add_argument("--vdev", required=True)
    parser.add_argument("--kestrel")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kestrel-vdev-test-") as folder:
        try:
            {"operator": case_operator, "loop": case_loop, "loop-vdev": case_loop_vdev,
             "bridge": case_bridge, "pacing": case_pacing}[args.case](args, folder)
        except Failure as failure:
            print(f"FAIL: {failure}")
            return 1
    print(f"PASS: {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
