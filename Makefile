# The two commands of the README, and the longer runs. Each target installs what it needs
# (scripts/setup.sh), configures, builds and runs.
SHELL := /bin/bash
.PHONY: demo demo-station test test-linux test-asan test-tsan test-win32 test-package test-kernel package \
	screenshots kernel-figures setup bench reliability

# The demo needs the program alone, not the tests and benchmarks of the whole tree.
demo:
	@scripts/setup.sh base
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux --target kestrel
	@build/linux/ui/console/kestrel --simulate

# The station with four simulated slots on which devices come and go as at a bench.
demo-station:
	@scripts/setup.sh base
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux --target kestrel
	@build/linux/ui/console/kestrel --station --simulate

test: test-linux test-asan test-tsan test-win32 test-package test-kernel

test-linux test-asan test-tsan: test-%:
	@scripts/setup.sh base
	@cmake --preset $* >/dev/null
	@cmake --build --preset $*
	@ctest --preset $*

# The Windows program: cross-built with the native catalogue tools, then driven under Wine
# in a virtual display by the tests that the native tree registers for it.
test-win32:
	@scripts/setup.sh base windows
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux
	@cmake --preset win32 >/dev/null
	@cmake --build --preset win32
	@cmake --preset linux -DKESTREL_WIN32_DIR=$(CURDIR)/build/win32 >/dev/null
	@ctest --preset win32

# The two release archives, in build/dist: the Debian package of the Linux programs,
# built as it installs (below /usr), and the zip of the Windows program.
package:
	@scripts/setup.sh base windows package
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux --target kestrel-catalogue kestrel-devdata
	@cmake --preset win32 >/dev/null
	@cmake --build --preset win32
	@cmake --preset package >/dev/null
	@cmake --build --preset package
	@rm -f build/dist/*.deb build/dist/*.zip
	@cpack --config build/package/CPackConfig.cmake -B $(CURDIR)/build/dist
	@cpack --config build/win32/CPackConfig.cmake -B $(CURDIR)/build/dist
	@ls -l build/dist/*.deb build/dist/*.zip

# The archives as a user gets them: the package unpacked and run, its man pages, maintainer
# scripts and lintian; the zip's contents.
test-package: package
	@cmake --preset linux -DKESTREL_PACKAGE_DIR=$(CURDIR)/build/dist >/dev/null
	@ctest --preset package

# The README's pictures: the Windows program's two windows under Wine, and the terminal
# program's live panel while programming, captured from a real terminal (tmux).
screenshots:
	@scripts/setup.sh base windows screenshots
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux
	@cmake --preset win32 >/dev/null
	@cmake --build --preset win32
	@scripts/screenshots.sh

# The Linux program against a real kernel: ftdi_sio and vhci-hcd in QEMU guests booted from
# Debian's kernel package (docs/linux.md). Two boots of a few minutes each under software
# emulation; the console logs, results and figures land in build/linux/kernel/.
KERNEL_TARGETS := kestrel kestrel-vdev kestrel-ft232r kernel_sim_unplug

test-kernel:
	@scripts/setup.sh base kernel
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux --target $(KERNEL_TARGETS)
	@ctest --preset kernel
	@cat build/linux/kernel/figures.txt 2>/dev/null || true

# The same runs, their progress and figures printed as they come (docs/performance.md).
kernel-figures:
	@scripts/setup.sh base kernel
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux --target $(KERNEL_TARGETS)
	@python3 tests/kernel/kernel_test.py --kestrel build/linux/ui/console/kestrel \
		--ft232r build/linux/tools/ft232r/kestrel-ft232r --vdev build/linux/tools/vdev/kestrel-vdev \
		--sim-unplug build/linux/tests/kernel/kernel_sim_unplug \
		--out build/linux/kernel --cache build/kernel-cache

# Benchmarks: update time against the line's floor, CPU and memory (docs/performance.md).
# Builds only what it runs, and the Windows program where the cross compiler and Wine are
# installed; the runs take about two minutes, three real-time updates of 33 s each.
bench:
	@scripts/setup.sh base
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux --parallel 2 --target kestrel-bench kestrel kestrel-vdev
	@if command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then \
		cmake --preset win32 >/dev/null && cmake --build --preset win32; \
	else echo "bench: no mingw-w64 or Wine (scripts/setup.sh windows): Wine run left out"; fi
	@mkdir -p build/bench
	@build/linux/bench/kestrel-bench --out build/bench/results.json

# The long reliability runs: the fault campaign under ASan+UBSan, then every fuzz target
# for FUZZ_SECONDS each. Smaller: make reliability CAMPAIGN_CYCLES=1000 FUZZ_SECONDS=60
CAMPAIGN_CYCLES ?= 10000
CAMPAIGN_SEED ?= 1
FUZZ_SECONDS ?= 600

reliability:
	@scripts/setup.sh base fuzz
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan --target kestrel-campaign
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		build/asan/kestrel-campaign --cycles $(CAMPAIGN_CYCLES) --seed $(CAMPAIGN_SEED)
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@fuzz/run.sh $(FUZZ_SECONDS)
