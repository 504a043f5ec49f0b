#!/usr/bin/env python3
"""kestrel --json: every line of every run validated against docs/events.schema.json, and
what the events say checked against the record file, the exit code and each other.

Usage: events_test.py CASE --kestrel PATH --schema PATH
Cases:
  scenarios   every scenario with --once, --identify and in the looping mode with answers:
              each line valid; outcome events equal the record lines field by field and the
              exit code; progress rises from 0 to 100 in each pass; attempt-failed events
              add up to the record's failed attempts; a bridge pass has a record of its own
  documents   --version, --list-ports and --list-firmware give one JSON document each
  only-json   stdout holds JSON only when the adapter is missing, the port busy, the record
              file unwritable
  finish      SIGUSR1: a device under way is taken to its outcome, then the end; with no
              device under way the end comes at once with code 3
  continuous  --continuous answers Yes and OK at once and goes on from device to device

Exit 77 (skipped) when the jsonschema module is missing: without it nothing is validated.
"""

import argparse
import fcntl
import json
import os
import pty
import signal
import subprocess
import sys
import tempfile
import time

try:
    import jsonschema
except ImportError:  # pragma: no cover - reported as a skip
    print("SKIPPED: the jsonschema module is missing (Debian: python3-jsonschema)")
    sys.exit(77)

SCENARIOS = ["healthy", "bridge", "up-to-date", "unsupported", "no-echo", "noisy", "silent",
             "no-adapter", "unplug-midway", "adapter-pulled", "no-identity", "refuses-record", "refuses-final",
             "swapped"]
LOOP_ANSWERS = b"y\nmaybe\ny\nn\n"
F_SETPIPE_SZ = 1031


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, what, ok, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAIL: {what}" + (f"\n  {detail}" if detail else ""))
        return ok

    def done(self):
        print(f"{self.passed} passed, {self.failed} failed")
        return 0 if self.failed == 0 else 1


def run(kestrel, args, stdin=b""):
    proc = subprocess.run([kestrel] + args, input=stdin, capture_output=True, timeout=120)
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode()


def parse_lines(checks, label, out):
    """The events of a run's stdout; every line must be one JSON object."""
    events = []
    for number, line in enumerate(out.split("\n")[:-1], 1):
        try:
            events.append(json.loads(line))
        except ValueError:
            checks.check(f"{label}: line {number} is JSON", False, line[:200])
    checks.check(f"{label}: stdout ends with a line break", out == "" or out.endswith("\n"))
    return events


def check_stream(checks, validator, label, events, code):
    """What every stream must be: valid lines, start first, end last with the exit code,
    seq counting up from 1, t never going back."""
    bad = [e for e in events if not validator.is_valid(e)]
    checks.check(f"{label}: every event valid", not bad,
                 bad and "; ".join(e.message for e in validator.iter_errors(bad[0]))[:300])
    if not checks.check(f"{label}: events", len(events) >= 2):
        return
    checks.check(f"{label}: start first", events[0]["event"] == "start")
    checks.check(f"{label}: end last, with the exit code",
                 events[-1]["event"] == "end" and events[-1]["code"] == code,
                 f"{events[-1]} (exit {code})")
    checks.check(f"{label}: one start, one end",
                 [e["event"] for e in events].count("start") == 1 and
                 [e["event"] for e in events].count("end") == 1)
    checks.check(f"{label}: seq counts 1, 2, ...",
                 [e["seq"] for e in events] == list(range(1, len(events) + 1)))
    checks.check(f"{label}: t never goes back",
                 all(a["t"] <= b["t"] for a, b in zip(events, events[1:])))


def check_against_records(checks, label, events, records, code, one_device, programs=True):
    """Outcome events against the record file, the exit code, attempts and progress."""
    outcomes = [e for e in events if e["event"] == "outcome"]
    checks.check(f"{label}: one outcome event per record line", len(outcomes) == len(records),
                 f"{len(outcomes)} outcomes, {len(records)} records")
    for outcome, line in zip(outcomes, records):
        record = json.loads(line)
        checks.check(f"{label}: outcome's record is the record line, field by field",
                     outcome["record"] == record and
                     list(outcome["record"].keys()) == list(record.keys()),
                     f"{outcome['record']}\n  {record}")
        checks.check(f"{label}: outcome's name and code are the record's",
                     outcome["name"] == record["outcome"] and
                     outcome["code"] == record["exit_code"])
    if one_device and outcomes:
        checks.check(f"{label}: the exit code is the outcome's", outcomes[-1]["code"] == code)
    # Attempts: the failed ones since the previous outcome add up to the record's counts,
    # each device's to its own record: the device behind a bridge has those after the main
    # device answered, up to its outcome; the main device has the rest.
    zero = {"identity": 0, "record": 0, "final": 0}
    counts, held = dict(zero), dict(zero)
    names = {"identity": "identity", "record": "records", "final": "final"}
    for event in events:
        if event["event"] == "attempt-failed" and event["what"] in counts:
            counts[event["what"]] += 1
        elif event["event"] == "device" and event["pass"] == "main":
            held = {w: held[w] + counts[w] for w in zero}
            counts = dict(zero)
        elif event["event"] == "outcome":
            behind = event["record"].get("pass") == "bridge"
            mine = counts if behind else {w: held[w] + counts[w] for w in zero}
            failed = event["record"]["failed_attempts"]
            checks.check(f"{label}: attempt-failed events add up to the record's counts",
                         all(failed[names[w]] == n for w, n in mine.items()),
                         f"events {mine}, record {failed}")
            counts = dict(zero)
            if not behind:
                held = dict(zero)
    if programs:
        check_progress(checks, label, events)
    else:
        checks.check(f"{label}: nothing programmed, no progress",
                     not [e for e in events if e["event"] == "progress"])


def check_progress(checks, label, events):
    """Each pass's progress: from 0, rising, to 100 unless the pass was cut short."""
    passes = []
    for event in events:
        if event["event"] == "image" and event["entry"] is not None:
            passes.append({"pass": event["pass"], "percents": [], "cut": False})
        elif event["event"] == "progress" and passes:
            checks.check(f"{label}: progress of the pass that chose the image",
                         event["pass"] == passes[-1]["pass"])
            passes[-1]["percents"].append(event["percent"])
        elif event["event"] == "outcome" and passes and \
                event["name"] in ("programming-failed", "device-lost", "adapter-lost", "stopped",
                                  "interrupted"):
            passes[-1]["cut"] = True
    for p in passes:
        percents = p["percents"]
        checks.check(f"{label}: a pass's progress starts at 0", percents[:1] == [0], percents[:3])
        checks.check(f"{label}: a pass's progress rises",
                     all(a < b for a, b in zip(percents, percents[1:])))
        if not p["cut"]:
            checks.check(f"{label}: a pass's progress reaches 100", percents[-1:] == [100],
                         percents[-3:])


def case_scenarios(checks, kestrel, validator):
    modes = [
        ("once", ["--once", "--timeout", "60"], b"", True),
        ("identify", ["--identify", "--timeout", "30"], b"", True),
        ("loop", ["--stop-after=300000"], LOOP_ANSWERS, False),
    ]
    with tempfile.TemporaryDirectory() as scratch:
        for scenario in SCENARIOS:
            for mode, args, answers, one_device in modes:
                label = f"{scenario} {mode}"
                record = os.path.join(scratch, f"{scenario}.{mode}.jsonl")
                code, out, _ = run(kestrel, ["--json", f"--simulate={scenario}",
                                             "--virtual-time", "--record", record] + args,
                                   answers)
                events = parse_lines(checks, label, out)
                check_stream(checks, validator, label, events, code)
                with open(record) as f:
                    records = f.read().splitlines()
                check_against_records(checks, label, events, records, code, one_device,
                                      programs=mode != "identify")
                if scenario == "bridge" and mode != "identify":
                    passes = [json.loads(r).get("pass", "main") for r in records]
                    checks.check(f"{label}: the device behind the bridge, then the main one, "
                                 "each with a record", passes[:2] == ["bridge", "main"], passes)
                if mode == "loop":
                    answered = [e["answer"] for e in events if e["event"] == "answer"]
                    questions = [e for e in events if e["event"] == "question"]
                    checks.check(f"{label}: an answer to every question",
                                 len(answered) == len(questions))


def case_documents(checks, kestrel, validator):
    for option, key in (("--version", "program_version"), ("--list-ports", "ports"),
                        ("--list-firmware", "entries")):
        code, out, _ = run(kestrel, ["--json", option])
        lines = out.split("\n")
        checks.check(f"{option}: exit 0", code == 0)
        checks.check(f"{option}: one line", len(lines) == 2 and lines[1] == "", out[:200])
        try:
            document = json.loads(lines[0])
        except ValueError:
            checks.check(f"{option}: a JSON document", False, lines[0][:200])
            continue
        checks.check(f"{option}: valid", validator.is_valid(document),
                     "; ".join(e.message for e in validator.iter_errors(document))[:300])
        checks.check(f"{option}: has {key}", key in document)
    code, out, _ = run(kestrel, ["--json", "--list-firmware"])
    entries = json.loads(out)["entries"]
    checks.check("--list-firmware: the catalogue's 20 entries", len(entries) == 20, len(entries))
    code, out, _ = run(kestrel, ["--json", "--version"])
    text = run(kestrel, ["--version"])[1]
    checks.check("--version: the digest the text names",
                 json.loads(out)["catalogue"]["digest"] in text)


def case_only_json(checks, kestrel, validator):
    with tempfile.TemporaryDirectory() as scratch:
        missing = os.path.join(scratch, "ttyUSB9")
        code, out, err = run(kestrel, ["--json", "--once", "--port", missing, "--timeout", "0.3"])
        events = parse_lines(checks, "missing port", out)
        check_stream(checks, validator, "missing port", events, code)
        checks.check("missing port: 31", code == 31)
        notes = [e["text"] for e in events if e["event"] == "note"]
        checks.check("missing port: told as a note event and on stderr",
                     any("does not exist yet" in n for n in notes) and "does not exist yet" in err)

        master, slave = pty.openpty()
        slave_path = os.ttyname(slave)
        holder = os.open(slave_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        record = os.path.join(scratch, "busy.jsonl")
        code, out, err = run(kestrel, ["--json", "--once", "--port", slave_path, "--timeout", "1",
                                       "--record", record])
        events = parse_lines(checks, "busy port", out)
        check_stream(checks, validator, "busy port", events, code)
        checks.check("busy port: 32", code == 32)
        with open(record) as f:
            check_against_records(checks, "busy port", events, f.read().splitlines(), code, True)
        for fd in (holder, slave, master):
            os.close(fd)

        code, out, err = run(kestrel, ["--json", "--once", "--simulate", "--virtual-time",
                                       "--record", os.path.join(scratch, "no/such/folder.jsonl")])
        checks.check("unwritable record: 1, nothing on stdout, the reason on stderr",
                     code == 1 and out == "" and "record file" in err, f"{code} {out!r} {err!r}")

        # A refused bundle: its line as a note, its code and name in the end, nothing else,
        # in a run and for a one-shot command alike.
        manifest = os.path.join(scratch, "manifest.kcat")
        with open(manifest, "w") as f:
            f.write("[requests]\ninfo = info.bin\n")
        for command in (["--once", "--simulate", "--virtual-time"], ["--version"]):
            label = "refused bundle " + command[0]
            code, out, err = run(kestrel, ["--json", "--catalogue", manifest] + command)
            events = parse_lines(checks, label, out)
            bad = [e for e in events if not validator.is_valid(e)]
            checks.check(f"{label}: every event valid", not bad, bad)
            checks.check(f"{label}: 40, a note and the end",
                         code == 40 and [e["event"] for e in events] == ["note", "end"],
                         f"{code} {out!r}")
            if len(events) == 2:
                checks.check(f"{label}: the end names the refusal, the note its line",
                             events[1]["code"] == 40 and
                             events[1]["reason"] == "catalogue-unreadable" and
                             events[0]["text"].startswith(
                                 manifest + ": is not a KESTREL firmware bundle"), events)
                checks.check(f"{label}: the line on stderr", err == "kestrel: %s\n" %
                             events[0]["text"], err)


def read_events(proc, buffer, until):
    """Reads events from proc.stdout until `until(event)` or the end; returns them."""
    events = []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        while b"\n" not in buffer[0]:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                return events
            buffer[0] += chunk
        line, buffer[0] = buffer[0].split(b"\n", 1)
        events.append(json.loads(line))
        if until(events[-1]):
            return events
    return events


def start_small_pipe(kestrel, args):
    """The program with its stdout on a pipe of one page: it cannot run far ahead of the
    reader, so a signal reaches it where the reader stands."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
    proc = subprocess.Popen([kestrel] + args, stdin=subprocess.DEVNULL, stdout=write_end,
                            stderr=subprocess.DEVNULL)
    os.close(write_end)
    proc.stdout = os.fdopen(read_end, "rb", buffering=0)
    return proc


def case_finish(checks, kestrel, validator):
    # A device under way: SIGUSR1 while its image goes out.
    proc = start_small_pipe(kestrel, ["--json", "--continuous", "--simulate=healthy",
                                      "--virtual-time"])
    buffer = [b""]
    events = read_events(proc, buffer, lambda e: e["event"] == "progress" and e["percent"] >= 10)
    proc.send_signal(signal.SIGUSR1)
    time.sleep(0.3)  # the program takes the signal while the full pipe holds its worker
    events += read_events(proc, buffer, lambda e: e["event"] == "end")
    code = proc.wait(timeout=60)
    check_stream(checks, validator, "finish under way", events, code)
    outcomes = [e for e in events if e["event"] == "outcome"]
    checks.check("finish under way: that device's outcome, then the end with its code",
                 len(outcomes) == 1 and outcomes[0]["name"] == "updated" and code == 0,
                 f"{[o['name'] for o in outcomes]} exit {code}")
    checks.check("finish under way: no second device searched for",
                 [e["event"] for e in events].count("searching") == 1)

    # No device under way: the end at once, code 3.
    proc = start_small_pipe(kestrel, ["--json", "--continuous", "--simulate=silent"])
    buffer = [b""]
    events = read_events(proc, buffer, lambda e: e["event"] == "searching")
    asked = time.monotonic()
    proc.send_signal(signal.SIGUSR1)
    events += read_events(proc, buffer, lambda e: e["event"] == "end")
    code = proc.wait(timeout=60)
    took = time.monotonic() - asked
    check_stream(checks, validator, "finish with none under way", events, code)
    checks.check("finish with none under way: 3 (stopped), within a second",
                 code == 3 and events[-1]["reason"] == "stopped" and took < 1.0,
                 f"exit {code} after {took:.2f} s")


def case_continuous(checks, kestrel, validator):
    for scenario, answer in (("healthy", "yes"), ("unsupported", "ok")):
        label = f"continuous {scenario}"
        with tempfile.TemporaryDirectory() as scratch:
            record = os.path.join(scratch, "r.jsonl")
            code, out, _ = run(kestrel, ["--json", "--continuous", f"--simulate={scenario}",
                                         "--virtual-time", "--stop-after=150000",
                                         "--record", record])
            events = parse_lines(checks, label, out)
            check_stream(checks, validator, label, events, code)
            with open(record) as f:
                check_against_records(checks, label, events, f.read().splitlines(), code, False)
        answers = [e["answer"] for e in events if e["event"] == "answer"]
        checks.check(f"{label}: every question answered {answer} at once",
                     answers and set(answers) == {answer}, answers)
        checks.check(f"{label}: device after device, unplugged between",
                     [e["event"] for e in events].count("outcome") >= 2 and
                     [e["event"] for e in events].count("unplugged") >= 1)
        checks.check(f"{label}: stopped at the limit", code == 3)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["scenarios", "documents", "only-json", "finish",
                                         "continuous"])
    parser.add_argument("--kestrel", required=True)
    parser.add_argument("--schema", required=True)
    args = parser.parse_args()
    with open(args.schema) as f:
        schema = json.load(f)
    validator = jsonschema.Draft202012Validator(schema)
    checks = Checks()
    globals()["case_" + args.case.replace("-", "_")](checks, args.kestrel, validator)
    return checks.done()


if __name__ == "__main__":
    sys.exit(main())
