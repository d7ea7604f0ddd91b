#!/usr/bin/env bash
# Runs every test tier: unit and wire (host build under sanitizers, CTest), system
# (tarn.efi under QEMU and OVMF), and each fuzz target briefly on its corpus.
# Ends with one line "N passed, N failed" over all tiers.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
passed=0
failed=0
tally() { # name status
	if [ "$2" -eq 0 ]; then passed=$((passed + 1)); echo "tier $1: ok"; else failed=$((failed + 1)); echo "tier $1: FAILED"; fi
}

cmake --preset host >/dev/null && cmake --build --preset host -j "$jobs"
build_host=$?
tally host-build $build_host
if [ $build_host -eq 0 ]; then
	ctest --test-dir build/host -j "$jobs" --output-on-failure -L unit
	tally unit $?
	if ctest --test-dir build/host -N -L wire | grep -q "Total Tests: [1-9]"; then
		ctest --test-dir build/host --output-on-failure -L wire
		tally wire $?
	fi
fi

cmake --preset efi >/dev/null && cmake --build --preset efi -j "$jobs"
build_efi=$?
tally efi-build $build_efi
if [ $build_efi -eq 0 ] && [ -x tests/system/run.sh ]; then
	tests/system/run.sh build/efi/tarn.efi
	tally system $?
fi

cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$jobs"
build_fuzz=$?
tally fuzz-build $build_fuzz
if [ $build_fuzz -eq 0 ]; then
	tools/run-fuzz.sh build/fuzz "${TARN_FUZZ_SECONDS:-20}"
	tally fuzz $?
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
