#!/usr/bin/env python3
"""The release archives as a user gets them. The Debian package is unpacked into a scratch
root (dpkg -x) and what it installed is run from there; its maintainer scripts run against
a stand-in udevadm; lintian judges it where it is installed. The Windows zip is opened and
read.

Usage: install_test.py CASE --dist DIR --version VERSION
DIR holds the archives that `make package` makes (build/dist). Exit status 77: skipped."""

import argparse
import glob
import gzip
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import zipfile

SKIP = 77
PROGRAMS = ["kestrel", "kestrel-vdev", "kestrel-catalogue"]


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)
    print("ok: " + what, flush=True)


def run(args, **kwargs):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=120, **kwargs)


def one(pattern):
    found = glob.glob(pattern)
    check(len(found) == 1, "one %s (found %s)" % (os.path.basename(pattern), found))
    return found[0]


class Deb:
    """The package, unpacked into a scratch root."""

    def __init__(self, dist, scratch):
        self.path = one(os.path.join(dist, "kestrel_*.deb"))
        self.root = os.path.join(scratch, "root")
        self.control = os.path.join(scratch, "control")
        subprocess.run(["dpkg-deb", "-x", self.path, self.root], check=True)
        subprocess.run(["dpkg-deb", "-e", self.path, self.control], check=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.path, name]).stdout.strip()

    def program(self, name):
        return os.path.join(self.root, "usr", "bin", name)


def case_control(args, deb):
    check(deb.field("Package") == "kestrel", "Package: kestrel")
    check(deb.field("Version") == args.version, "Version: %s, the project's" % args.version)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    check(deb.field("Architecture") == arch, "Architecture: " + arch)
    depends = deb.field("Depends")
    # Computed by dpkg-shlibdeps from what the programs link, with versions.
    for library in ("libc6 (>=", "libstdc++6 (>=", "libgcc-s1 (>=", "libsodium23 (>="):
        check(library in depends, "Depends names %s...): %s" % (library, depends))
    description = deb.field("Description").splitlines()
    check(len(description) > 2 and "FT232R" in description[0], "a summary and a long description")
    check(deb.field("Section") and deb.field("Maintainer"), "Section and Maintainer")


def case_files(args, deb):
    found = set()
    for top, _, files in os.walk(deb.root):
        for name in files:
            found.add(os.path.relpath(os.path.join(top, name), deb.root))
    expected = {"usr/bin/" + p for p in PROGRAMS}
    expected |= {"usr/share/man/man1/%s.1.gz" % p for p in PROGRAMS}
    expected |= {"usr/share/bash-completion/completions/" + p for p in PROGRAMS}
    expected |= {"usr/lib/udev/rules.d/60-kestrel-ft232r.rules"}
    expected |= {"usr/share/doc/kestrel/" + f for f in
                 ("copyright", "changelog.gz", "README.md", "linux.md", "catalogue.md")}
    check(found == expected, "the installed files: missing %s, unexpected %s" %
          (sorted(expected - found), sorted(found - expected)))
    keys = os.path.join(deb.root, "etc/kestrel/keys.d")
    check(os.path.isdir(keys) and os.stat(keys).st_mode & 0o777 == 0o755 and not os.listdir(keys),
          "etc/kestrel/keys.d is an empty folder of mode 755, for makers' keys")
    for p in PROGRAMS:
        mode = os.stat(deb.program(p)).st_mode
        check(mode & 0o777 == 0o755, "%s is mode 755" % p)
    changelog = gzip.open(os.path.join(deb.root, "usr/share/doc/kestrel/changelog.gz"), "rt").read()
    check(changelog.startswith("kestrel (%s) " % args.version), "changelog names " + args.version)


def case_version(args, deb):
    for p in PROGRAMS:
        result = run([deb.program(p), "--version"])
        check(result.returncode == 0 and result.stderr == "",
              "%s --version: exit %d, stderr %r" % (p, result.returncode, result.stderr))
        first = result.stdout.splitlines()[0] if result.stdout else ""
        check(first.startswith(p + " ") and first.split()[-1] == args.version,
              "%s --version says %r" % (p, first))


def case_version_names_catalogue(args, deb):
    """kestrel --version names the compiled-in catalogue: its entries and its digest, the
    one the catalogue compiler wrote into the program."""
    program = deb.program("kestrel")
    digests = set(re.findall(rb"(?<![0-9a-f])[0-9a-f]{64}(?![0-9a-f])", open(program, "rb").read()))
    check(len(digests) == 1, "one SHA-256 data-set digest in the program")
    digest = digests.pop().decode()
    result = run([program, "--version"])
    check(result.returncode == 0, "kestrel --version exits 0")
    check(re.search(r"\b20\b", result.stdout) is not None, "it names 20 entries: %r" % result.stdout)
    shown = re.findall(r"[0-9a-f]{12,64}", result.stdout)
    check(any(digest.startswith(s) for s in shown), "it shows the digest %s: %r" %
          (digest, result.stdout))


def case_list_firmware(args, deb):
    result = run([deb.program("kestrel"), "--list-firmware"])
    check(result.returncode == 0 and result.stderr == "",
          "kestrel --list-firmware: exit %d, stderr %r" % (result.returncode, result.stderr))
    for name in ("DVA1_EN", "DVA1_CZ", "DVA1_FR", "DVL1_EN"):
        check(name in result.stdout, "the list names " + name)


def case_sign_bundle(args, deb):
    """A maker's side with the installed kestrel-catalogue: a throw-away key, the
    development data set signed into a bundle, and the bundle checked with the public key:
    the digest is the compiled-in data set's, which the program names in --version. Then a
    bench's side with the installed kestrel: it updates a simulated device on the bundle and
    names the bundle, its digest and key id; the bundle altered at one byte is refused."""
    if not args.devdata_tool:
        print("SKIPPED: no development data set (the build compiles a maker's data set)")
        return SKIP
    tool = deb.program("kestrel-catalogue")
    with tempfile.TemporaryDirectory(prefix="kestrel-bundle-") as scratch:
        devdata = os.path.join(scratch, "devdata")
        os.makedirs(devdata)
        result = run([args.devdata_tool, devdata])
        check(result.returncode == 0, "kestrel-devdata: exit %d %s" %
              (result.returncode, result.stderr))
        key = os.path.join(scratch, "throwaway")
        result = run([tool, "--keygen", key])
        check(result.returncode == 0, "--keygen: exit %d %s" % (result.returncode, result.stderr))
        key_id = re.search(r"key id ([0-9a-f]{16})", result.stdout)
        check(key_id is not None, "--keygen names the key id: %r" % result.stdout)
        check(os.stat(key + ".key").st_mode & 0o777 == 0o600, "the secret key is mode 600")
        bundle = os.path.join(scratch, "dev.kcat")
        manifest = os.path.join(devdata, "manifest.txt")
        result = run([tool, "--sign", key + ".key", manifest, bundle])
        check(result.returncode == 0, "--sign: exit %d %s" % (result.returncode, result.stderr))
        result = run([tool, "--check", bundle, "--trust", key + ".pub"])
        check(result.returncode == 0 and "signature  holds" in result.stdout,
              "--check --trust: the signature holds: %r %r" % (result.stdout, result.stderr))
        digest = re.search(r"sha256 +([0-9a-f]{64})", result.stdout)
        version = run([deb.program("kestrel"), "--version"]).stdout
        check(digest is not None and digest.group(1)[:12] in version,
              "the bundle's digest is the compiled-in data set's: %r, %r" % (result.stdout, version))

        kestrel = deb.program("kestrel")
        on_bundle = ["--catalogue", bundle, "--trust", key + ".pub", "--simulate",
                     "--virtual-time", "--once"]
        result = run([kestrel] + on_bundle)
        check(result.returncode == 0 and " result 0 updated" in result.stdout,
              "kestrel --catalogue dev.kcat ... --once: exit %d, %r" %
              (result.returncode, result.stderr))
        result = run([kestrel, "--json"] + on_bundle)
        events = [json.loads(line) for line in result.stdout.splitlines()]
        named = {"source": bundle, "digest": digest.group(1), "key_id": key_id.group(1)}
        check(result.returncode == 0 and events and events[0]["event"] == "start" and
              all(events[0]["catalogue"][k] == v for k, v in named.items()),
              "--json: the start event names the bundle, its digest and key id: %s" %
              (events[:1],))
        check(any(e["event"] == "outcome" and e["name"] == "updated" and
                  e["record"]["catalogue"]["key_id"] == key_id.group(1) for e in events),
              "--json: the device's record names the bundle's key id")
        result = run([kestrel, "--version", "--catalogue", bundle, "--trust", key + ".pub"])
        check(result.returncode == 0 and bundle in result.stdout and
              digest.group(1) in result.stdout and key_id.group(1) in result.stdout,
              "--version --catalogue names the bundle, its digest and key id: %r" %
              result.stdout)

        with open(bundle, "r+b") as f:
            f.seek(1000)
            byte = f.read(1)
            f.seek(1000)
            f.write(bytes([byte[0] ^ 1]))
        result = run([tool, "--check", bundle, "--trust", key + ".pub"])
        check(result.returncode == 1 and "does not match its signature" in result.stderr,
              "a changed byte is refused: %r" % result.stderr)
        result = run([kestrel] + on_bundle)
        check(result.returncode == 42 and result.stdout == "" and
              result.stderr == "kestrel: %s: does not match its signature: the file is damaged "
              "or was altered\n" % bundle,
              "kestrel refuses the altered bundle with 42 and its line: exit %d, %r, %r" %
              (result.returncode, result.stdout, result.stderr))


def case_man(args, deb):
    for p in PROGRAMS:
        page = os.path.join(deb.root, "usr/share/man/man1/%s.1.gz" % p)
        env = dict(os.environ, MANWIDTH="80", LANG="C.UTF-8")
        result = subprocess.run(["man", "--warnings", "-l", page], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, timeout=60)
        check(result.returncode == 0 and result.stderr == b"",
              "man -l %s.1.gz: exit %d, warnings %r" % (p, result.returncode, result.stderr))
        text = result.stdout.decode()
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                        "EXAMPLES", "SEE ALSO"):
            check(re.search(r"^%s$" % section, text, re.M), "%s(1) has %s" % (p, section))
        title = gzip.open(page, "rt").readline()
        check('"KESTREL %s"' % args.version in title, "%s(1) names version %s" %
              (p, args.version))


def fake_udevadm(folder, log, ping_ok, reload_ok=True):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "udevadm")
    with open(path, "w") as f:
        f.write("#!/bin/sh\necho \"$*\" >> %s\n" % log)
        f.write("case \"$*\" in *--ping*) exit %d ;; *--reload-rules*) exit %d ;; esac\n" %
                (0 if ping_ok else 1, 0 if reload_ok else 1))
        f.write("exit 0\n")
    os.chmod(path, 0o755)


def case_maintainer_scripts(args, deb):
    """postinst and postrm as shipped, against a stand-in udevadm: they reload the rules
    where udev runs, do nothing where it does not (a container, a chroot) or where there is
    no udevadm at all, and never fail the installation."""
    reload = ["control --reload-rules", "trigger --subsystem-match=tty",
              "trigger --action=add --subsystem-match=usb-serial"]
    ping = ["control --timeout=5 --ping"]
    cases = [
        # script, argument, udevadm: None (absent) or (ping answers, reload works), calls
        ("postinst", "configure", (True, True), ping + reload),
        ("postinst", "configure", (False, True), ping),
        ("postinst", "configure", None, []),
        ("postinst", "configure", (True, False), ping + reload),
        ("postinst", "abort-upgrade", (True, True), []),
        ("postrm", "remove", (True, True), ping + ["control --reload-rules"]),
        ("postrm", "purge", (False, True), ping),
        ("postrm", "upgrade", (True, True), []),
        ("postrm", "remove", None, []),
    ]
    for script, argument, udevadm, calls in cases:
        path = os.path.join(deb.control, script)
        check(os.stat(path).st_mode & 0o777 == 0o755, "%s is mode 755" % script)
        with tempfile.TemporaryDirectory() as scratch:
            bin_dir = os.path.join(scratch, "bin")
            log = os.path.join(scratch, "calls")
            os.makedirs(bin_dir)
            if udevadm is not None:
                fake_udevadm(bin_dir, log, *udevadm)
            # Only the stand-in is on the PATH: a real udevadm must not be reached.
            result = subprocess.run(["/bin/sh", path, argument], env={"PATH": bin_dir},
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            made = open(log).read().splitlines() if os.path.exists(log) else []
            what = "%s %s with udev %s" % (script, argument, udevadm)
            check(result.returncode == 0, what + ": exit 0 (%s)" % result.stderr.strip())
            check(made == calls, what + ": calls %s" % made)


def case_lintian(args, deb):
    if shutil.which("lintian") is None:
        print("SKIPPED: lintian is not installed (scripts/setup.sh package installs it)")
        return SKIP
    result = run(["lintian", "--fail-on", "error", "--display-info", deb.path])
    print(result.stdout + result.stderr)
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    check(result.returncode == 0 and not errors, "lintian reports no error: %s" % errors)


def pe_header(data):
    """(machine, subsystem) of a Windows executable."""
    check(data[:2] == b"MZ", "an MZ executable")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    check(data[pe:pe + 4] == b"PE\0\0", "a PE header")
    machine = struct.unpack_from("<H", data, pe + 4)[0]
    subsystem = struct.unpack_from("<H", data, pe + 24 + 68)[0]
    return machine, subsystem


def case_zip(args, _deb):
    path = one(os.path.join(args.dist, "kestrel-*-win32.zip"))
    folder = "kestrel-%s-win32/" % args.version
    with zipfile.ZipFile(path) as archive:
        names = sorted(n for n in archive.namelist() if not n.endswith("/"))
        expected = sorted(folder + n for n in ("kestrel.exe", "README.txt", "LICENSE.txt"))
        check(names == expected, "the zip holds %s" % names)
        exe = archive.read(folder + "kestrel.exe")
        readme = archive.read(folder + "README.txt").decode("ascii")
        licence = archive.read(folder + "LICENSE.txt").decode("ascii")
    machine, subsystem = pe_header(exe)
    check(machine == 0x14C and subsystem == 2, "kestrel.exe: 32-bit x86, a GUI program")
    check("KESTREL, Version %s" % args.version in exe.decode("utf-16-le", "replace") or
          ("KESTREL, Version %s" % args.version).encode() in exe,
          "kestrel.exe is version " + args.version)
    for text, name in ((readme, "README.txt"), (licence, "LICENSE.txt")):
        check("\n" not in text.replace("\r\n", ""), name + " has Windows line ends")
    check("D2XX" in readme and "FTD2XX.dll" in readme, "README.txt says to install the D2XX driver")
    check("KESTREL %s" % args.version in readme, "README.txt names version " + args.version)
    check(licence.startswith("MIT License"), "LICENSE.txt is the licence")


CASES = {
    "control": case_control,
    "files": case_files,
    "version": case_version,
    "version-names-catalogue": case_version_names_catalogue,
    "list-firmware": case_list_firmware,
    "sign-bundle": case_sign_bundle,
    "man": case_man,
    "maintainer-scripts": case_maintainer_scripts,
    "lintian": case_lintian,
    "zip": case_zip,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--dist", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--devdata-tool", default="",
                        help="kestrel-devdata, to write the development data set")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kestrel-install-") as scratch:
        try:
            deb = None if args.case == "zip" else Deb(args.dist, scratch)
            return CASES[args.case](args, deb) or 0
        except Failure as failure:
            print("FAILED: %s" % failure, flush=True)
            return 1


if __name__ == "__main__":
    sys.exit(main())
