#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine (as
# root), then builds tarn.efi. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
	echo "setup.sh: run as root (it installs packages)" >&2
	exit 1
fi

export DEBIAN_FRONTEND=noninteractive
packages=(
	# the three builds and the formatting check
	clang lld cmake ninja-build g++ libgtest-dev libfuzzer-14-dev libclang-rt-14-dev clang-format
	python3 git
	# the servers and tools the wire and system tests talk to
	iproute2 dnsmasq-base lighttpd socat nftables mtools dosfstools iputils-ping
	# SAN targets the wire and system tests reach (iSCSI, ATA over Ethernet)
	tgt vblade
	# independent InfiniBand peers: opensm and the diagnostics, run on the wire tests' own
	# fabric through the simulator's preload library (libumad2sim, with ibsim), and the capture judge
	ibsim-utils opensm infiniband-diags tshark
	# loaders the system tests boot through Tarn (the kernel is unpacked, not installed)
	grub-common grub-efi-amd64-bin busybox-static
	# the scripted 802.11 access point (tshark, above, judges its captures too); scapy
	# only recommends the cryptography package its key handshakes need
	python3-scapy python3-cryptography
)
missing=()
for p in "${packages[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
	apt-get update -qq
	apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# QEMU for the system tests, unpacked rather than installed (no option ROMs).
bash tools/install-qemu.sh

# The kernel and initramfs the Linux scenario boots, fetched here rather than mid-test.
python3 tests/system/artifacts.py

cmake --preset efi >/dev/null
cmake --build --preset efi
echo "built build/efi/tarn.efi"
