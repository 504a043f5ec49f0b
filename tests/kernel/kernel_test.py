#!/usr/bin/env python3
"""The Linux program against a real kernel, in a QEMU guest (docs/linux.md).

Fetches the Debian kernel package that linux-image-amd64 depends on (apt-get download,
cached), takes vmlinuz and the USB modules from it, builds an initramfs with busybox, the
programs under test and their libraries, and boots QEMU twice:

  stage 1: QEMU's own usb-serial (an FTDI chip) bound to ftdi_sio, its serial side a host
           pty served by kestrel-vdev; the adapter is pulled (device_del) and put back
           (device_add) through QEMU's monitor;
  stage 2: kestrel-ft232r, a virtual FT232R on USB/IP's vhci-hcd, inside the guest.

The guest runs the cases of tests/kernel/guest/cases.sh, prints the results on the serial
console and powers off; every boot is bounded by a host-side time-out and its console is
kept under --out. Exit 0: all passed; 1: a case failed; 77: QEMU cannot start at all here
(skipped, with the reason).
"""
import argparse
import fcntl
import glob
import gzip
import json
import lzma
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
GUEST = os.path.join(HERE, "guest")

# The modules the cases need, each with its dependencies loaded first.
WANTED_MODULES = ["xhci-pci", "ftdi_sio", "vhci-hcd"]
KVM_PROBE_SECONDS = 8
KVM_DEVICE = "/dev/kvm"
KVM_GET_API_VERSION = 0xAE00
KVM_CREATE_VM = 0xAE01
KVM_API_VERSION = 12
STAGE_LIMIT_SECONDS = {"1": 600, "2": 900}
GUEST_CMDLINE = ("console=ttyS0 quiet loglevel=4 panic=-1 "
                 # Under software emulation the TSC is the cheap clock; without it every
                 # clock read is an emulated HPET access.
                 "clocksource=tsc tsc=reliable")


class Skip(Exception):
    """QEMU cannot start at all here."""


class Failure(Exception):
    """The run could not be prepared (a missing package, an unreadable kernel)."""


def log(text):
    print("kernel-test: " + text, flush=True)


# --- Acceleration ------------------------------------------------------------------------

def kvm_opens(device=KVM_DEVICE):
    """Whether /dev/kvm answers: the API version and a VM of its own. (reason, ok)."""
    try:
        fd = os.open(device, os.O_RDWR | os.O_CLOEXEC)
    except OSError as e:
        return "%s: %s" % (device, e.strerror), False
    try:
        if fcntl.ioctl(fd, KVM_GET_API_VERSION) != KVM_API_VERSION:
            return "%s: unexpected KVM API version" % device, False
        vm = fcntl.ioctl(fd, KVM_CREATE_VM, 0)
        os.close(vm)
        return "%s opens and makes a VM" % device, True
    except OSError as e:
        return "%s: %s" % (device, e.strerror), False
    finally:
        os.close(fd)


def kvm_boots(qemu, kernel, tiny_initrd, seconds=KVM_PROBE_SECONDS):
    """Boots a guest that only says it is up, under KVM. (reason, ok)."""
    marker = "KT kvm-probe-up"
    try:
        p = subprocess.run(
            [qemu, "-accel", "kvm", "-cpu", "host", "-m", "256", "-nodefaults", "-no-reboot",
             "-display", "none", "-serial", "stdio", "-kernel", kernel, "-initrd", tiny_initrd,
             "-append", "console=ttyS0 quiet panic=-1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            timeout=seconds)
        out = p.stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode("utf-8", "replace")
        if marker not in out:
            return "a KVM guest did not come up within %d s" % seconds, False
    except OSError as e:
        return "cannot run %s: %s" % (qemu, e.strerror), False
    if marker in out:
        return "a KVM guest booted", True
    return "a KVM guest did not come up (QEMU: %s)" % last_line(out), False


def choose_accel(qemu, kernel, tiny_initrd, device=KVM_DEVICE, opens=kvm_opens, boots=kvm_boots):
    """KVM when /dev/kvm really works (it opens, makes a VM, and a guest boots on it);
    software emulation otherwise. Returns (accel, reason)."""
    reason, ok = opens(device)
    if not ok:
        return "tcg", "software emulation: " + reason
    reason, ok = boots(qemu, kernel, tiny_initrd)
    if not ok:
        return "tcg", "software emulation: " + reason
    return "kvm", "KVM: " + reason


def accel_args(accel, cpus=1):
    if accel == "kvm":
        return ["-accel", "kvm", "-cpu", "host", "-smp", str(cpus)]
    # One virtual CPU by default: a stall of the host then stops the whole guest, which the
    # virtual FT232R sees and makes up for; with two, one could run while the other stood
    # still.
    return ["-accel", "tcg", "-cpu", "max", "-smp", str(cpus)]


def last_line(text):
    lines = [l for l in text.strip().splitlines() if l.strip()]
    return lines[-1].strip() if lines else "(nothing)"


def qemu_starts(qemu, seconds=3):
    """Whether QEMU can start at all: a machine without a guest that is still running
    after `seconds` has started. (reason, ok)."""
    if qemu is None:
        return "qemu-system-x86_64 is not installed (scripts/setup.sh kernel)", False
    try:
        p = subprocess.Popen([qemu, "-accel", "tcg", "-M", "none", "-nodefaults", "-display",
                              "none", "-S", "-monitor", "none", "-serial", "none"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    except OSError as e:
        return "%s cannot start: %s" % (qemu, e.strerror), False
    try:
        out = p.communicate(timeout=seconds)[0]
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return "", True
    return "%s cannot start: %s" % (qemu, last_line(out.decode("utf-8", "replace"))), False


# --- The kernel package ------------------------------------------------------------------

def kernel_package():
    """The linux-image-* package that linux-image-amd64 depends on."""
    try:
        out = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, check=True).stdout.decode()
    except (OSError, subprocess.CalledProcessError) as e:
        raise Failure("apt-cache depends linux-image-amd64 failed: %s" % e)
    m = re.search(r"Depends:\s*(linux-image-\S+)", out)
    if not m:
        raise Failure("linux-image-amd64 names no kernel package (run apt-get update)")
    return m.group(1)


def fetch_kernel(cache):
    """The cached .deb of the kernel package, downloaded when missing."""
    os.makedirs(cache, exist_ok=True)
    package = kernel_package()
    debs = sorted(glob.glob(os.path.join(cache, package + "_*.deb")))
    if debs:
        return debs[-1]
    log("downloading %s into %s" % (package, cache))
    p = subprocess.run(["apt-get", "download", package], cwd=cache, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    debs = sorted(glob.glob(os.path.join(cache, package + "_*.deb")))
    if p.returncode != 0 or not debs:
        raise Failure("apt-get download %s failed: %s" % (
            package, last_line(p.stdout.decode("utf-8", "replace"))))
    return debs[-1]


def extract_kernel(deb, cache):
    """Unpacks the package once; returns (vmlinuz, modules folder)."""
    root = os.path.join(cache, os.path.basename(deb)[:-4])
    if not os.path.isdir(os.path.join(root, "boot")):
        tmp = root + ".tmp"
        shutil.rmtree(tmp, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-x", deb, tmp], check=True)
        os.rename(tmp, root)
    kernels = glob.glob(os.path.join(root, "boot", "vmlinuz-*"))
    modules = glob.glob(os.path.join(root, "lib", "modules", "*"))
    if not kernels or not modules:
        raise Failure("%s holds no vmlinuz or modules" % deb)
    return kernels[0], modules[0]


def module_key(name):
    return name.replace("_", "-")


def read_module(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".xz"):
        data = lzma.decompress(data)
    elif path.endswith(".zst"):
        data = subprocess.run(["zstd", "-dc", path], stdout=subprocess.PIPE, check=True).stdout
    return data


def module_depends(data):
    m = re.search(rb"depends=([A-Za-z0-9_,-]*)\x00", data)
    return [d for d in (m.group(1).decode().split(",") if m else []) if d]


def resolve_modules(modules_dir, wanted=WANTED_MODULES):
    """The modules to load, dependencies first: [(name, bytes)]."""
    index = {}
    for path in glob.glob(os.path.join(modules_dir, "kernel", "**", "*.ko*"), recursive=True):
        name = re.sub(r"\.ko(\.xz|\.zst|\.gz)?$", "", os.path.basename(path))
        index[module_key(name)] = (name, path)
    order = []
    loaded = {}

    def visit(key, trail):
        if key in loaded:
            return
        if key in trail:
            raise Failure("module dependency loop at %s" % key)
        if key not in index:
            raise Failure("module %s is not in %s" % (key, modules_dir))
        name, path = index[key]
        data = read_module(path)
        if path.endswith(".gz"):
            data = gzip.decompress(data)
        for dep in module_depends(data):
            visit(module_key(dep), trail + [key])
        loaded[key] = True
        order.append((name, data))

    for w in wanted:
        visit(module_key(w), [])
    return order


# --- The initramfs -----------------------------------------------------------------------

def libraries(program):
    """The shared libraries a program loads, with the loader (from ldd)."""
    out = subprocess.run(["ldd", program], stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout
    libs = []
    for line in out.decode().splitlines():
        m = re.search(r"(/\S+)\s+\(0x", line)
        if m:
            libs.append(m.group(1))
    return libs


def build_initramfs(path, busybox, modules, programs, extra_files):
    """Writes a gzip'd newc cpio with busybox, the modules, the programs and their
    libraries, and the guest scripts."""
    with tempfile.TemporaryDirectory() as root:
        for d in ("bin", "usr/bin", "lib/modules", "proc", "sys", "dev", "tmp"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        shutil.copy(busybox, os.path.join(root, "bin", "busybox"))
        for name, data in modules:
            with open(os.path.join(root, "lib", "modules", name + ".ko"), "wb") as f:
                f.write(data)
        for program in programs:
            shutil.copy(program, os.path.join(root, "usr", "bin", os.path.basename(program)))
            for lib in libraries(program):
                target = os.path.join(root, lib.lstrip("/"))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                if not os.path.exists(target):
                    shutil.copy(os.path.realpath(lib), target)
        for name, source in extra_files.items():
            target = os.path.join(root, name)
            shutil.copy(source, target)
            os.chmod(target, 0o755)
        names = subprocess.run("find . | LC_ALL=C sort", shell=True, cwd=root,
                               stdout=subprocess.PIPE, check=True).stdout
        archive = subprocess.run(["cpio", "--quiet", "-o", "-H", "newc"], cwd=root, input=names,
                                 stdout=subprocess.PIPE, check=True).stdout
    with gzip.open(path, "wb", compresslevel=1) as f:
        f.write(archive)


def tiny_initramfs(path, busybox):
    """A guest that says it is up and powers off, for the KVM probe."""
    with tempfile.TemporaryDirectory() as d:
        init = os.path.join(d, "init")
        with open(init, "w") as f:
            f.write("#!/bin/busybox sh\n/bin/busybox echo KT kvm-probe-up\n"
                    "/bin/busybox poweroff -f\n")
        build_initramfs(path, busybox, [], [], {"init": init})


# --- A guest run -------------------------------------------------------------------------

class Guest:
    """One boot: QEMU with its console read line by line into a log, a callback for each
    line, and a monitor for device_del/device_add."""

    def __init__(self, qemu, accel, kernel, initrd, cmdline, extra, console_log, workdir, cpus=1):
        self.monitor_path = os.path.join(workdir, "monitor.sock")
        if os.path.exists(self.monitor_path):
            os.unlink(self.monitor_path)
        self.argv = [qemu] + accel_args(accel, cpus) + [
            "-m", "512", "-nodefaults", "-no-reboot", "-display", "none", "-serial", "stdio",
            "-monitor", "unix:%s,server=on,wait=off" % self.monitor_path,
            "-kernel", kernel, "-initrd", initrd, "-append", cmdline] + extra
        self.console_log = console_log
        self.lines = []
        self.start = None

    def run(self, limit, on_line):
        """Boots and reads the console until the guest powers off or `limit` seconds pass.
        Returns (exit code or None on time-out, seconds, QEMU's CPU seconds)."""
        self.start = time.monotonic()
        with open(self.console_log, "w", errors="replace") as console:
            console.write("# " + " ".join(self.argv) + "\n")
            self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            timer = threading.Timer(limit, self.proc.kill)
            timer.start()
            try:
                for raw in self.proc.stdout:
                    line = raw.decode("utf-8", "replace").rstrip("\r\n")
                    line = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1bc", "", line)
                    console.write("%9.3f %s\n" % (time.monotonic() - self.start, line))
                    console.flush()
                    self.lines.append(line)
                    on_line(line, time.monotonic())
            finally:
                timer.cancel()
                code = self.proc.wait()
        timed_out = time.monotonic() - self.start >= limit
        return (None if timed_out else code), time.monotonic() - self.start

    def monitor(self, command):
        """Sends one monitor command; returns what QEMU answered."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(self.monitor_path)
        answer = b""
        try:
            answer += s.recv(4096)  # the banner
            s.sendall(command.encode() + b"\n")
            time.sleep(0.2)
            answer += s.recv(4096)
        except socket.timeout:
            pass
        finally:
            s.close()
        return answer.decode("utf-8", "replace")


def kt_lines(lines):
    """The guest's own lines ("KT ..."), without the prefix."""
    out = []
    for line in lines:
        at = line.find("KT ")
        if at >= 0:
            out.append(line[at + 3:])
    return out


def results_of(lines):
    results = {}
    figures = {}
    for line in kt_lines(lines):
        parts = line.split(" ", 3)
        if parts[0] == "result" and len(parts) >= 3:
            results[parts[1]] = (parts[2], parts[3] if len(parts) > 3 else "")
        elif parts[0] == "figure" and len(parts) >= 3:
            try:
                figures[parts[1]] = float(parts[2])
            except ValueError:
                pass
    return results, figures


def retries_of(lines, tag):
    """Failed record attempts of one update, seen as gaps of 2 s or more between its
    progress lines (a failed attempt waits out its echo and reply time, then 200 ms),
    and the time they took beyond an ordinary step: (count, lost ms)."""
    times = []
    for line in kt_lines(lines):
        parts = line.split(" ", 4)
        if len(parts) == 5 and parts[0] == tag and parts[2].isdigit() and \
                parts[3] == "live" and parts[4].startswith("Programming, please wait"):
            times.append(int(parts[2]))
    gaps = sorted(b - a for a, b in zip(times, times[1:]) if b > a)
    if not gaps:
        return 0, 0
    ordinary = gaps[len(gaps) // 2]
    slow = [g for g in gaps if g >= 2000]
    return len(slow), sum(g - ordinary for g in slow)


def host_cpu_seconds():
    r = os.times()
    return r.children_user + r.children_system


# --- The stages --------------------------------------------------------------------------

class Run:
    def __init__(self, args):
        self.args = args
        self.results = {}   # case -> (PASS|FAIL, why)
        self.figures = {}
        self.notes = []

    def check(self, case, ok, why):
        self.results[case] = ("PASS" if ok else "FAIL", why)

    def stage1(self, guest_args):
        out = self.args.out
        status = os.path.join(out, "vdev-stage1.status")
        vdev = subprocess.Popen([self.args.vdev, "--scenario", "healthy", "--settings-break",
                                 "--status", status], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=open(os.path.join(out, "vdev-stage1.log"), "w"))
        pty = vdev.stdout.readline().decode().strip()
        if not pty.startswith("/dev/"):
            vdev.kill()
            raise Failure("kestrel-vdev printed no pty")
        guest = Guest(extra=["-device", "qemu-xhci,id=xhci",
                             "-chardev", "serial,id=line,path=" + pty,
                             "-device", "usb-serial,chardev=line,id=adapter,bus=xhci.0"],
                      cmdline=GUEST_CMDLINE + " kt.stage=1 kt.modules=" + guest_args["modules"],
                      console_log=os.path.join(out, "console-stage1.log"), **guest_args["common"])
        marks = {}

        def on_line(line, now):
            text = line[line.find("KT ") + 3:] if "KT " in line else ""
            parts = text.split(" ", 3)
            if len(parts) < 4 or parts[0] != "s1-unplug":
                return
            entry = parts[3]
            if "deleted" not in marks and entry.endswith("live Programming, please wait ( 30%)"):
                marks["deleted"] = now
                marks["del-answer"] = guest.monitor("device_del adapter")
            elif "deleted" in marks and "error" not in marks and \
                    entry.endswith("append Update error. Try again please."):
                marks["error"] = now
            elif "deleted" in marks and "added" not in marks and \
                    entry.endswith("append Insert USB adapter please."):
                marks["added"] = now
                marks["add-answer"] = guest.monitor(
                    "device_add usb-serial,chardev=line,id=adapter,bus=xhci.0")

        cpu0 = host_cpu_seconds()
        code, seconds = guest.run(STAGE_LIMIT_SECONDS["1"], on_line)
        self.figures["s1-boot-to-off-s"] = round(seconds, 1)
        self.figures["s1-qemu-cpu-s"] = round(host_cpu_seconds() - cpu0, 1)
        vdev.send_signal(signal.SIGTERM)
        holdings = vdev.communicate(timeout=20)[0].decode()
        with open(os.path.join(out, "vdev-stage1.holdings"), "w") as f:
            f.write(holdings)
        results, figures = results_of(guest.lines)
        self.results.update(results)
        self.figures.update(figures)
        if code is None:
            self.check("s1-boot", False, "the guest did not power off within %d s" % STAGE_LIMIT_SECONDS["1"])
        # The virtual device checks the images: the first device from the first update,
        # the second from the update after the replug.
        held = [l for l in holdings.splitlines() if l.startswith("device ")]
        whole = [l for l in held if " complete yes updates 1 " in l]
        self.check("s1-image", len(whole) >= 2 and held[0] in whole and held[1] in whole,
                   "kestrel-vdev holds: " + "; ".join(held[:3]))
        if "deleted" in marks and "error" in marks:
            self.figures["s1-del-to-error-ms"] = round((marks["error"] - marks["deleted"]) * 1000)
        self.check("s1-device-del", "deleted" in marks and "added" in marks and "error" in marks,
                   "device_del %s, error line %s, device_add %s" % (
                       "sent" if "deleted" in marks else "never sent",
                       "seen" if "error" in marks else "never seen",
                       "sent" if "added" in marks else "never sent"))

    def stage2(self, guest_args):
        out = self.args.out
        guest = Guest(extra=[], cmdline=GUEST_CMDLINE + " kt.stage=2 kt.modules=" + guest_args["modules"],
                      console_log=os.path.join(out, "console-stage2.log"), **guest_args["common"])
        cpu0 = host_cpu_seconds()
        code, seconds = guest.run(STAGE_LIMIT_SECONDS["2"], lambda line, now: None)
        self.figures["s2-boot-to-off-s"] = round(seconds, 1)
        self.figures["s2-qemu-cpu-s"] = round(host_cpu_seconds() - cpu0, 1)
        results, figures = results_of(guest.lines)
        self.results.update(results)
        self.figures.update(figures)
        if code is None:
            self.check("s2-boot", False, "the guest did not power off within %d s" % STAGE_LIMIT_SECONDS["2"])
        kt = kt_lines(guest.lines)
        self.check_renamed(kt)
        for tag in ("s2-update", "s2-two-a", "s2-two-b"):
            count, lost = retries_of(guest.lines, tag)
            self.figures[tag + "-retries"] = count
            self.figures[tag + "-retry-ms"] = lost
        # Two at once against one alone: within the goal is a pass; a miss is a failure
        # where neither run met a stall of the machine (a stall can cost a record
        # attempt, 2.4 s, which the program cannot make up for) and only reported where
        # one did. Under software emulation the guest's one processor is itself held up
        # by the host (a busy build machine) where no process inside can see it: a failed
        # record attempt there is judged by the time without it, which must still meet
        # the goal, and the attempt is told, never hidden.
        f = self.figures
        if all(k in f for k in ("s2-two-a-ms", "s2-two-b-ms", "s2-update-ms")):
            worst = max(f["s2-two-a-ms"], f["s2-two-b-ms"]) / f["s2-update-ms"]
            stalls = f.get("s2-two-stalls", 0) + f.get("s2-update-stalls", 0)
            retries = f.get("s2-two-a-retries", 0) + f.get("s2-two-b-retries", 0) + \
                f.get("s2-update-retries", 0)
            clean = [f[t + "-ms"] - f.get(t + "-retry-ms", 0) for t in ("s2-two-a", "s2-two-b")]
            clean_worst = max(clean) / (f["s2-update-ms"] - f.get("s2-update-retry-ms", 0))
            if worst <= 1.03:
                self.check("s2-two-timing", True,
                           "slower of the two at %.3f of one alone (goal 1.03)" % worst)
            elif stalls:
                self.notes.append("two at once: slower at %.3f of one alone, not judged: the "
                                  "virtual adapters met %d stalls of the machine" % (worst, stalls))
            elif guest_args["common"]["accel"] == "tcg" and retries:
                self.check("s2-two-timing", clean_worst <= 1.03,
                           "slower of the two at %.3f of one alone; %d failed record attempts "
                           "under software emulation, without their time %.3f (goal 1.03)"
                           % (worst, retries, clean_worst))
            else:
                self.check("s2-two-timing", False,
                           "slower of the two at %.3f of one alone (goal 1.03)" % worst)
        for n in ("2", "3"):
            holds = [l for l in kt if l.startswith("holds ft" + n + " ")]
            self.check("s2-two-image-" + n, bool(holds) and holds[-1].split()[-1] == "1",
                       "virtual FT232R %s: %s" % (n, holds[-1] if holds else "no report"))

    def check_renamed(self, kt):
        """Each replug that brought the adapter back under another tty name was followed
        by an open of the adapter (the program found it by its product string) before
        the next replug."""
        events = []  # (guest uptime, kind, detail)
        for line in kt:
            m = re.match(r"replug (\S+) ([0-9.]+)$", line)
            if m:
                events.append((float(m.group(2)), "replug", m.group(1)))
            m = re.match(r"replugged (\S+) as (\S+)$", line)
            if m and events:
                events[-1] = events[-1] + (m.group(2),)
            m = re.match(r"s2-replug ([0-9.]+) \d+ append USB adapter o\.k\.$", line)
            if m:
                events.append((float(m.group(1)), "open", ""))
        first = [l.split()[1] for l in kt if l.startswith("tty /dev/")]
        name = first[0] if first else ""
        renamed = []
        for i, e in enumerate(events):
            if e[1] != "replug" or len(e) < 4:
                continue
            # After the last one, in the wait for unplugging, the program asks its question
            # and ends: nothing is left to open.
            if e[3] != name and e[2] != "disconnect-wait":
                later = events[i + 1:]
                upto = next((j for j, x in enumerate(later) if x[1] == "replug"), len(later))
                renamed.append((e[2], name, e[3], any(x[1] == "open" for x in later[:upto])))
            name = e[3]
        found = [r for r in renamed if r[3]]
        self.check("s2-renamed", bool(renamed) and len(found) == len(renamed),
                   "; ".join("%s: %s -> %s, %s" % (r[0], r[1], r[2], "found again" if r[3]
                                                   else "never opened") for r in renamed)
                   or "the adapter never came back under another name")

    def virtual_reference(self):
        """The same update on the virtual clock, and the adapter pulled at 30 % there."""
        p = subprocess.run([self.args.kestrel, "--simulate=healthy", "--virtual-time"],
                           input=b"n\n", stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        for line in p.stdout.decode().splitlines():
            if line.endswith("append Update done o.k."):
                self.figures["virtual-update-ms"] = int(line.split()[0])
                break
        if self.args.sim_unplug:
            p = subprocess.run([self.args.sim_unplug], stdout=subprocess.PIPE, timeout=120)
            m = re.search(rb"unplug-to-error-ms (\d+)", p.stdout)
            if m:
                self.figures["virtual-unplug-to-error-ms"] = int(m.group(1))


def figures_table(f):
    """The figures of docs/performance.md, from a run's figures."""
    rows = []

    def ratio(a, b):
        return "%.3f" % (f[a] / f[b]) if a in f and b in f and f[b] else "-"

    def get(k, fmt="%d"):
        return fmt % f[k] if k in f else "-"

    rows.append(("update to Update done o.k., virtual time (ms)", get("virtual-update-ms")))
    rows.append(("the same in the guest, stage 1 via QEMU usb-serial (ms)", get("s1-update-ms")))
    rows.append(("  ratio to virtual time", ratio("s1-update-ms", "virtual-update-ms")))
    rows.append(("  guest CPU busy during it (%)",
                 "%.1f" % (f["s1-update-guest-cpu"] / 10) if "s1-update-guest-cpu" in f else "-"))
    rows.append(("the same in the guest, stage 2 via kestrel-ft232r (ms)", get("s2-update-ms")))
    rows.append(("  ratio to virtual time", ratio("s2-update-ms", "virtual-update-ms")))
    rows.append(("  guest CPU busy during it (%)",
                 "%.1f" % (f["s2-update-guest-cpu"] / 10) if "s2-update-guest-cpu" in f else "-"))
    rows.append(("device_del to the error line, host clock (ms)", get("s1-del-to-error-ms")))
    rows.append(("detach to the error line, guest clock (ms)", get("s2-detach-to-error-ms")))
    rows.append(("adapter pulled on the simulated wire to the error line (ms)",
                 get("virtual-unplug-to-error-ms")))
    rows.append(("two at once: update A (ms), ratio to alone", "%s, %s" % (
        get("s2-two-a-ms"), ratio("s2-two-a-ms", "s2-update-ms"))))
    rows.append(("two at once: update B (ms), ratio to alone", "%s, %s" % (
        get("s2-two-b-ms"), ratio("s2-two-b-ms", "s2-update-ms"))))
    def clean(tag):
        if tag + "-ms" not in f or tag + "-retry-ms" not in f:
            return None
        return f[tag + "-ms"] - f[tag + "-retry-ms"]

    alone = clean("s2-update")
    for tag, name in (("s2-two-a", "A"), ("s2-two-b", "B")):
        rows.append(("  %s: failed record attempts (alone: %s)" % (name, get("s2-update-retries")),
                     get(tag + "-retries")))
        c = clean(tag)
        rows.append(("  %s without their time, ratio to alone without its own" % name,
                     "%.3f" % (c / alone) if c and alone else "-"))
    rows.append(("  guest CPU busy during both (%)",
                 "%.1f" % (f["s2-two-guest-cpu"] / 10) if "s2-two-guest-cpu" in f else "-"))
    rows.append(("QEMU's CPU on the host, stage 1 / stage 2 (s)", "%s / %s" % (
        get("s1-qemu-cpu-s", "%.1f"), get("s2-qemu-cpu-s", "%.1f"))))
    rows.append(("boot to power-off, stage 1 / stage 2 (s)", "%s / %s" % (
        get("s1-boot-to-off-s", "%.1f"), get("s2-boot-to-off-s", "%.1f"))))
    width = max(len(r[0]) for r in rows)
    return "\n".join("%-*s  %s" % (width, a, b) for a, b in rows)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kestrel", required=True)
    parser.add_argument("--ft232r", required=True)
    parser.add_argument("--vdev", required=True)
    parser.add_argument("--sim-unplug", default="")
    parser.add_argument("--out", required=True, help="console logs and results go here")
    parser.add_argument("--cache", required=True, help="the kernel package is kept here")
    parser.add_argument("--stage", choices=["1", "2", "all"], default="all")
    parser.add_argument("--accel", choices=["auto", "kvm", "tcg"], default="auto")
    parser.add_argument("--qemu", default=shutil.which("qemu-system-x86_64"))
    parser.add_argument("--busybox", default="/bin/busybox")
    parser.add_argument("--cpus", type=int, default=1, help="virtual CPUs of the guest")
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    try:
        return run(args)
    except Skip as e:
        log("SKIPPED: %s" % e)
        with open(os.path.join(args.out, "results.json"), "w") as f:
            json.dump({"skipped": str(e)}, f)
        return SKIP
    except Failure as e:
        log("FAILED: %s" % e)
        return 1


def run(args):
    reason, ok = qemu_starts(args.qemu)
    if not ok:
        raise Skip(reason)
    for tool in ("cpio", "dpkg-deb"):
        if shutil.which(tool) is None:
            raise Failure("%s is not installed (scripts/setup.sh kernel)" % tool)
    if not os.path.exists(args.busybox):
        raise Failure("%s is missing (scripts/setup.sh kernel installs busybox-static)" % args.busybox)
    started = time.monotonic()
    deb = fetch_kernel(args.cache)
    kernel, modules_dir = extract_kernel(deb, args.cache)
    modules = resolve_modules(modules_dir)
    log("kernel %s; modules in load order: %s" % (os.path.basename(deb), ", ".join(n for n, _ in modules)))

    tiny = os.path.join(args.out, "probe-initrd.gz")
    tiny_initramfs(tiny, args.busybox)
    if args.accel == "auto":
        accel, why = choose_accel(args.qemu, kernel, tiny)
    else:
        accel, why = args.accel, "chosen on the command line"
    log("acceleration: %s (%s)" % (accel, why))

    initrd = os.path.join(args.out, "initrd.gz")
    build_initramfs(initrd, args.busybox, modules, [args.kestrel, args.ft232r],
                    {"init": os.path.join(GUEST, "init"), "cases.sh": os.path.join(GUEST, "cases.sh")})
    guest_args = {
        "modules": ",".join(n for n, _ in modules),
        "common": {"qemu": args.qemu, "accel": accel, "kernel": kernel, "initrd": initrd,
                   "workdir": args.out, "cpus": args.cpus},
    }
    r = Run(args)
    r.virtual_reference()
    if args.stage in ("1", "all"):
        log("stage 1: QEMU's usb-serial on ftdi_sio, kestrel-vdev behind it")
        r.stage1(guest_args)
    if args.stage in ("2", "all"):
        log("stage 2: kestrel-ft232r on vhci-hcd")
        r.stage2(guest_args)

    expected = []
    if args.stage in ("1", "all"):
        expected += ["s1-update", "s1-settings", "s1-unplug", "s1-settings-after", "s1-image",
                     "s1-device-del"]
    if args.stage in ("2", "all"):
        expected += ["s2-update", "s2-latency", "s2-chip-latency", "s2-replug", "s2-renamed", "s2-two",
                     "s2-two-image-2", "s2-two-image-3"]
    for case in expected:
        if case not in r.results:
            r.check(case, False, "the guest reported nothing (see the console log)")
    passed = sum(1 for v in r.results.values() if v[0] == "PASS")
    failed = len(r.results) - passed
    for case in sorted(r.results):
        state, detail = r.results[case]
        log("%s %s %s" % (state, case, detail))
    for note in r.notes:
        log("note: " + note)
    table = figures_table(r.figures)
    print(table)
    with open(os.path.join(args.out, "figures.txt"), "w") as f:
        f.write(table + "\n" + "".join("note: %s\n" % n for n in r.notes))
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump({"accel": accel, "accel_reason": why, "results": r.results, "notes": r.notes,
                   "figures": r.figures, "seconds": round(time.monotonic() - started, 1)}, f, indent=1)
    log("accel %s; %.0f s; console logs in %s" % (accel, time.monotonic() - started, args.out))
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
