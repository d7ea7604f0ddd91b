#!/bin/bash
# Installs what the system and wire tests need on a Debian 12 machine (as root):
# the libraries QEMU links, OVMF, SeaBIOS and the test servers. QEMU itself is
# unpacked into a cache folder, never installed, so that no NIC option ROM
# package comes along: the tests must exercise Tarn's drivers and the
# firmware's, not a ROM.
#
#   TARN_QEMU_DIR   cache folder (default /var/cache/tarn-qemu as root,
#                   else $HOME/.cache/tarn-qemu)
#
# Prints the path of the unpacked qemu-system-x86_64 on its last line.
set -euo pipefail

if [ "$(id -u)" = 0 ]; then
	default_dir=/var/cache/tarn-qemu
else
	default_dir="${HOME:-/tmp}/.cache/tarn-qemu"
fi
qemu_dir="${TARN_QEMU_DIR:-$default_dir}"
case "$qemu_dir" in
/*/*) ;;
*) echo "install-qemu: TARN_QEMU_DIR must be an absolute path below a folder: $qemu_dir" >&2; exit 1 ;;
esac
qemu_bin="$qemu_dir/usr/bin/qemu-system-x86_64"
qemu_pkgs=(qemu-system-x86 qemu-system-common qemu-system-data)

# Servers and tools the namespace helpers use.
tool_pkgs=(ovmf seabios dnsmasq-base lighttpd iproute2 socat nftables python3 util-linux)

# Used when apt-cache cannot tell us the Depends line (Debian 12's QEMU 7.2).
fallback_libs=(libaio1 libbpf1 libc6 libcapstone4 libfdt1 libfuse3-3 libgcc-s1
	libglib2.0-0 libgmp10 libgnutls30 libhogweed6 libibverbs1 libjpeg62-turbo
	libnettle8 libnuma1 libpixman-1-0 libpmem1 libpng16-16 librdmacm1 libsasl2-2
	libseccomp2 libslirp0 libudev1 liburing2 libvdeplug2 libzstd1 zlib1g)

log() { echo "install-qemu: $*" >&2; }

# Written once the cache is fully unpacked, so an interrupted run starts over.
stamp="$qemu_dir/.tarn-stamp"

ensure_lists() {
	local v
	v=$(apt-cache policy qemu-system-x86 2>/dev/null | awk '/Candidate:/ { print $2; exit }')
	if [ -z "$v" ] || [ "$v" = "(none)" ]; then
		log "package lists are empty; running apt-get update"
		apt-get update -qq
	fi
}

# The lib* (and zlib) entries of the emulator's Depends line; never its own
# packages, firmware or option ROMs.
qemu_libs() {
	local libs
	libs=$(apt-cache depends --no-recommends --no-suggests --no-conflicts \
		--no-breaks --no-replaces --no-enhances qemu-system-x86 2>/dev/null |
		awk '$1 ~ /^\|?Depends:$/ && $2 ~ /^(lib|zlib)/ { print $2 }' | sort -u)
	if [ -z "$libs" ]; then
		printf '%s\n' "${fallback_libs[@]}"
	else
		printf '%s\n' "$libs"
	fi
}

missing_pkgs() {
	local p
	for p in "$@"; do
		if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
			echo "$p"
		fi
	done
}

# Installing lighttpd would start its service on port 80 of the host; the
# tests run their own instance inside a namespace, so keep services down.
apt_install() {
	local made_policy=0
	if [ ! -e /usr/sbin/policy-rc.d ]; then
		printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
		chmod 755 /usr/sbin/policy-rc.d
		made_policy=1
	fi
	local rc=0
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" || rc=$?
	if [ "$made_policy" = 1 ]; then
		rm -f /usr/sbin/policy-rc.d
	fi
	return "$rc"
}

if [ "$(id -u)" != 0 ]; then
	log "must run as root (it installs packages)"
	exit 1
fi

qemu_runs() {
	QEMU_MODULE_DIR="$qemu_dir/usr/lib/x86_64-linux-gnu/qemu" "$qemu_bin" --version >/dev/null 2>&1
}

# Quick path: the cache is complete, QEMU finds all its libraries and the
# tools are there. A newer QEMU in the lists alone is no reason to fetch.
if [ -f "$stamp" ] && qemu_runs && [ -z "$(missing_pkgs "${tool_pkgs[@]}")" ]; then
	echo "$qemu_bin"
	exit 0
fi

ensure_lists

mapfile -t libs < <(qemu_libs)
for l in "${libs[@]}"; do
	case "$l" in
	lib* | zlib*) ;;
	*) log "refusing to install $l"; exit 1 ;;
	esac
done

mapfile -t need < <(missing_pkgs "${libs[@]}" "${tool_pkgs[@]}")
if [ "${#need[@]}" -gt 0 ]; then
	log "installing ${need[*]}"
	apt_install "${need[@]}"
fi

if [ -f "$stamp" ] && qemu_runs; then
	echo "$qemu_bin"
	exit 0
fi

log "unpacking ${qemu_pkgs[*]} into $qemu_dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt's sandbox user must be able to write the download folder.
chmod 755 "$work"
chown _apt "$work" 2>/dev/null || true
(cd "$work" && apt-get download -qq "${qemu_pkgs[@]}")
rm -rf "$qemu_dir.new"
mkdir -p "$qemu_dir.new"
for deb in "$work"/*.deb; do
	dpkg-deb -x "$deb" "$qemu_dir.new"
done
rm -rf "$qemu_dir"
mv "$qemu_dir.new" "$qemu_dir"
if ! qemu_runs; then
	log "unpacked QEMU does not run; missing libraries:"
	ldd "$qemu_bin" | grep 'not found' >&2 || true
	exit 1
fi
echo "${qemu_pkgs[*]}" >"$stamp"
echo "$qemu_bin"
