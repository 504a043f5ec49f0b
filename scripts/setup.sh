#!/usr/bin/env bash
# Installs what the build needs on Debian 12.
# Usage: scripts/setup.sh [base] [windows] [fuzz] [package] [screenshots] [kernel]
# As root it installs the missing packages; otherwise it prints the command to run.
set -euo pipefail

want_i386=0
packages=()
for part in "${@:-base}"; do
    case "$part" in
    # libsodium: SHA-256 and Ed25519 of the Linux programs' firmware bundles; nlohmann-json
    # writes the terminal program's JSON; python3 with python3-jsonschema: the tests that
    # validate the events against the schema, read the manual pages and docs and run the
    # fixture loop; tmux: the terminal program's panel and the station's screen on a real
    # terminal. The station links libudev (hotplug), libsystemd (the journal) and ncurses
    # (its screen), found through pkg-config.
    base) packages+=(cmake ninja-build g++ make googletest libgtest-dev libgmock-dev
        pkg-config libsodium-dev nlohmann-json3-dev python3 python3-jsonschema
        libudev-dev libsystemd-dev libncurses-dev tmux) ;;
    windows)
        want_i386=1
        packages+=(g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386 xvfb
            xdotool imagemagick x11-utils xauth python3 fonts-wine) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    # The Debian package: dpkg-shlibdeps computes its dependencies, the install test
    # renders the man pages and runs lintian.
    package) packages+=(dpkg-dev man-db groff-base lintian python3) ;;
    # The README's pictures: the terminal program is captured from a real terminal.
    screenshots) packages+=(tmux) ;;
    # The kernel test: QEMU, busybox for the guest, cpio for its initramfs. The kernel
    # package itself is fetched by the test (apt-get download) into build/kernel-cache.
    kernel) packages+=(qemu-system-x86 busybox-static cpio python3) ;;
    *) echo "setup.sh: unknown part '$part' (base, windows, fuzz, package, screenshots, kernel)" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
needs_i386=0
if [ "$want_i386" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    needs_i386=1
fi
[ "${#missing[@]}" -eq 0 ] && [ "$needs_i386" = 0 ] && exit 0

command=""
[ "$needs_i386" = 1 ] && command="dpkg --add-architecture i386 && "
command+="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" != 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Run as root, then run make again:" >&2
    echo "  $command" >&2
    exit 1
fi
echo "Installing: ${missing[*]}"
bash -c "$command" >/tmp/kestrel-setup.log 2>&1 || { tail -n 30 /tmp/kestrel-setup.log >&2; exit 1; }
