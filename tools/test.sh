#!/usr/bin/env bash
# Runs every test tier: unit and wire (host build under sanitizers, CTest), system
# (tarn.efi under QEMU and OVMF), and each fuzz target briefly on its corpus; the
# formatting check counts as one test more. Prints the image size after the efi build.
# Ends with one line "N passed, N failed" counting every test of every tier; a build
# that fails counts as one failed test.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
passed=0
failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

count_ctest() { # from ctest's summary: "NN% tests passed, F tests failed out of T"
	local line total fails
	line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
	if [ -z "$line" ]; then failed=$((failed + 1)); return; fi
	total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
	fails=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
	passed=$((passed + total - fails))
	failed=$((failed + fails))
}
count_plain() { # from a runner's closing line: "N passed, N failed"
	local line
	line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1)
	if [ -z "$line" ]; then failed=$((failed + 1)); return; fi
	passed=$((passed + $(cut -d' ' -f1 <<<"$line")))
	failed=$((failed + $(cut -d' ' -f3 <<<"$line")))
}
build() { # name, commands...
	local name=$1
	shift
	if "$@"; then echo "build $name: ok"; return 0; fi
	echo "build $name: FAILED"
	failed=$((failed + 1))
	return 1
}

if tools/format_check.sh; then
	passed=$((passed + 1))
else
	failed=$((failed + 1))
fi

if build host bash -c "cmake --preset host >/dev/null && cmake --build --preset host -j $jobs"; then
	ctest --test-dir build/host -j "$jobs" --output-on-failure -L unit 2>&1 | tee "$log"
	count_ctest
	if ctest --test-dir build/host -N -L wire | grep -q "Total Tests: [1-9]"; then
		ctest --test-dir build/host --output-on-failure -L wire 2>&1 | tee "$log"
		count_ctest
	fi
fi

if build efi bash -c "cmake --preset efi >/dev/null && cmake --build --preset efi -j $jobs"; then
	tools/image_size.sh build/efi/tarn.efi || true
	tests/system/run.sh build/efi/tarn.efi 2>&1 | tee "$log"
	count_plain
fi

if build fuzz bash -c "cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j $jobs"; then
	tools/run-fuzz.sh build/fuzz "${TARN_FUZZ_SECONDS:-60}" 2>&1 | tee "$log"
	count_plain
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
