"""The kernel test driver's own choices, without QEMU or a kernel: KVM or software
emulation (both ways), the skip where QEMU cannot start, the module order."""
import os
import stat
import tempfile
import unittest

import kernel_test as kt


def fake_qemu(directory, body):
    path = os.path.join(directory, "qemu")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IEXEC)
    return path


class AccelerationTest(unittest.TestCase):
    def test_no_kvm_device_means_software_emulation(self):
        accel, why = kt.choose_accel("qemu", "k", "i", device="/nonexistent/kvm")
        self.assertEqual(accel, "tcg")
        self.assertIn("/nonexistent/kvm", why)

    def test_a_kvm_device_that_is_no_kvm_means_software_emulation(self):
        with tempfile.NamedTemporaryFile() as f:
            accel, why = kt.choose_accel("qemu", "k", "i", device=f.name)
        self.assertEqual(accel, "tcg")

    def test_kvm_that_opens_but_boots_no_guest_means_software_emulation(self):
        with tempfile.TemporaryDirectory() as d:
            hangs = fake_qemu(d, "exec sleep 30")
            accel, why = kt.choose_accel(
                hangs, "k", "i", opens=lambda dev: ("opens", True),
                boots=lambda q, k, i: kt.kvm_boots(q, k, i, seconds=1))
        self.assertEqual(accel, "tcg")
        self.assertIn("did not come up within 1 s", why)

    def test_kvm_that_boots_a_guest_is_used(self):
        with tempfile.TemporaryDirectory() as d:
            boots = fake_qemu(d, 'echo "KT kvm-probe-up"')
            accel, why = kt.choose_accel(boots, "k", "i", opens=lambda dev: ("opens", True))
        self.assertEqual(accel, "kvm")
        self.assertEqual(kt.accel_args("kvm")[:2], ["-accel", "kvm"])
        self.assertEqual(kt.accel_args("tcg")[:2], ["-accel", "tcg"])

    def test_the_real_device_here_decides_without_error(self):
        accel, why = kt.choose_accel("/nonexistent/qemu", "k", "i")
        self.assertEqual(accel, "tcg")  # no QEMU to boot with: never KVM


class SkipTest(unittest.TestCase):
    def test_no_qemu_is_a_skip_with_the_reason(self):
        why, ok = kt.qemu_starts(None)
        self.assertFalse(ok)
        self.assertIn("scripts/setup.sh kernel", why)

    def test_a_qemu_that_cannot_start_is_a_skip(self):
        with tempfile.TemporaryDirectory() as d:
            broken = fake_qemu(d, 'echo "could not access KVM kernel module" >&2; exit 1')
            why, ok = kt.qemu_starts(broken)
            self.assertFalse(ok)
            self.assertIn("could not access", why)
            out = os.path.join(d, "out")
            code = kt.main(["--kestrel", "k", "--ft232r", "f", "--vdev", "v", "--out", out,
                            "--cache", d, "--qemu", broken])
            self.assertEqual(code, kt.SKIP)

    def test_a_qemu_that_runs_has_started(self):
        with tempfile.TemporaryDirectory() as d:
            runs = fake_qemu(d, "exec sleep 30")
            why, ok = kt.qemu_starts(runs, seconds=1)
        self.assertTrue(ok)


class ModulesTest(unittest.TestCase):
    def test_dependencies_come_first(self):
        with tempfile.TemporaryDirectory() as d:
            base = os.path.join(d, "kernel", "drivers")
            os.makedirs(base)
            mods = {"usb-common": "", "usbcore": "usb-common", "usbserial": "usbcore,usb-common",
                    "ftdi_sio": "usbcore,usbserial"}
            for name, deps in mods.items():
                with open(os.path.join(base, name + ".ko"), "wb") as f:
                    f.write(b"\x7fELF...depends=" + deps.encode() + b"\x00name=" + name.encode())
            order = [n for n, _ in kt.resolve_modules(d, ["ftdi_sio"])]
        self.assertEqual(order, ["usb-common", "usbcore", "usbserial", "ftdi_sio"])

    def test_a_missing_module_is_a_failure(self):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "kernel"))
            with self.assertRaises(kt.Failure):
                kt.resolve_modules(d, ["vhci-hcd"])


if __name__ == "__main__":
    unittest.main()
