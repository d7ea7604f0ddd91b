#!/bin/bash
# Runs every system-test scenario (tests/system/test_*.py) against one image:
#
#   tests/system/run.sh [EFI] [SCENARIO...]
#
# EFI defaults to $TARN_EFI, then build/efi/tarn.efi. Naming scenarios
# (test_boot or test_boot.py) runs only those. Each scenario gets the
# time-out of its "# timeout: N" line (default 300 s). Logs go to
# $TARN_LOG_DIR (default build/system-logs). A scenario that ends with
# status 77 did not run: it is reported as SKIP with the "peer missing: NAME"
# line it printed, if any. Ends with "N passed, N failed, N skipped". Needs
# root and tools/install-qemu.sh run once.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
efi="${1:-${TARN_EFI:-$repo/build/efi/tarn.efi}}"
shift || true
export TARN_LOG_DIR="${TARN_LOG_DIR:-$repo/build/system-logs}"
default_timeout=300

if [ ! -f "$efi" ]; then
	echo "run.sh: no EFI image at $efi" >&2
	exit 2
fi
efi=$(realpath "$efi")
qemu_bin=$(cd "$here" && python3 -c 'import tarnqemu; print(tarnqemu.qemu_binary())')
if [ ! -x "$qemu_bin" ]; then
	echo "run.sh: QEMU is not unpacked; run tools/install-qemu.sh first" >&2
	exit 2
fi
mkdir -p "$TARN_LOG_DIR"

if [ "$#" -gt 0 ]; then
	scenarios=()
	for s in "$@"; do scenarios+=("$here/${s%.py}.py"); done
else
	scenarios=("$here"/test_*.py)
fi

# Namespaces left behind by a run that was killed outright.
python3 "$here/netns.py" cleanup >/dev/null || true

passed=0
failed=0
skipped=0
for file in "${scenarios[@]}"; do
	name=$(basename "$file" .py)
	if [ ! -f "$file" ]; then
		echo "FAIL $name (no such scenario)"
		failed=$((failed + 1))
		continue
	fi
	limit=$(sed -n 's/^# timeout: *\([0-9][0-9]*\).*/\1/p' "$file" | head -n 1)
	limit="${limit:-$default_timeout}"
	out="$TARN_LOG_DIR/$name.out"
	start=$EPOCHREALTIME
	# TERM first so the scenario tears down QEMU and its namespace itself.
	timeout -k 30 "$limit" python3 "$file" "$efi" </dev/null >"$out" 2>&1
	rc=$?
	secs=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
	if [ "$rc" = 0 ]; then
		echo "PASS $name (${secs} s)"
		# The figures a scenario prints (a NIC's download speed and error counts).
		grep -E 'MiB/s|ifstat TX:|frames sent' "$out" | sed 's/^/    /'
		passed=$((passed + 1))
	elif [ "$rc" = 77 ]; then
		why=$(grep -o -m 1 'peer missing: .*' "$out")
		echo "SKIP $name (${why:-skipped}, ${secs} s)"
		skipped=$((skipped + 1))
	else
		why="status $rc"
		[ "$rc" = 124 ] && why="timed out after $limit s"
		echo "FAIL $name ($why, ${secs} s)"
		sed 's/^/    /' "$out" | tail -n 60
		failed=$((failed + 1))
	fi
done

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
