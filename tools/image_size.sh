#!/usr/bin/env bash
# Prints the size of an EFI image and the bytes each top folder puts into it, from
# the link map lld-link writes beside it (tools/image_size.sh [build/efi/tarn.efi]).
# Zero-filled data (.bss) takes no room in the file and is left out.
set -euo pipefail
cd "$(dirname "$0")/.."
efi=${1:-build/efi/tarn.efi}
map=${efi%.efi}.map
if [ ! -f "$efi" ] || [ ! -f "$map" ]; then
	echo "image_size: no $efi with its link map $map" >&2
	exit 1
fi
size=$(stat -c %s "$efi")
awk -v size="$size" -v name="$(basename "$efi")" 'BEGIN { printf "%s: %d bytes (%.1f KiB)\n", name, size, size / 1024 }'
# Input sections are the lines "<address> <size> <align> <object>:(<section>)"; an
# object of the library <folder>_objs (or <folder>_<part>_objs) belongs to <folder>.
awk '
	function hex(text,   i, n) {
		n = 0
		for (i = 1; i <= length(text); i++)
			n = n * 16 + index("0123456789abcdef", substr(tolower(text), i, 1)) - 1
		return n
	}
	$4 ~ /_objs\.dir\/.*:\(/ && $4 !~ /:\(\.bss/ {
		lib = $4
		sub(/^.*CMakeFiles\//, "", lib)
		sub(/_objs\.dir\/.*$/, "", lib)
		sub(/_.*$/, "", lib)
		bytes[lib] += hex($2)
	}
	END {
		for (lib in bytes)
			printf "%d %s\n", bytes[lib], lib
	}' "$map" | sort -n -r | awk -v size="$size" '
	{ printf "  %-9s %8d\n", $2 "/", $1; sum += $1 }
	END { printf "  %-9s %8d  (headers, relocations, alignment)\n", "rest", size - sum }'
