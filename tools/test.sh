#!/usr/bin/env bash
# Runs every test tier: unit and wire (host build under sanitizers, CTest), system
# (tarn.efi under QEMU and OVMF), and each fuzz target briefly on its corpus; the
# formatting check counts as one test more. Prints the image size after the efi build.
#
#   tools/test.sh [TIER...]      TIER: format unit wire system fuzz (default: every one)
#
# Ends with one line "N passed, N failed, N skipped" counting every test of every tier;
# a build that fails counts as one failed test. A test that skips because a peer is
# missing says "peer missing: NAME" (tests/platform/peers.h, tests/system/peers.py),
# and a wire test run without root says "wire tests need root" (tests/wire/wire_root.h):
# each such test is named, and the run fails unless TARN_PEERS_OPTIONAL=1 says peers
# may be missing on this machine. Other skips are counted and fail nothing.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
passed=0
failed=0
skipped=0
log=$(mktemp)
junit=$(mktemp)
skips=$(mktemp) # one line per skipped test: "NAME<TAB>REASON"
trap 'rm -f "$log" "$junit" "$skips"' EXIT

tiers=("$@")
[ ${#tiers[@]} -gt 0 ] || tiers=(format unit wire system fuzz)
for tier in "${tiers[@]}"; do
	case $tier in
	format | unit | wire | system | fuzz) ;;
	*)
		echo "test.sh: no tier $tier (format unit wire system fuzz)" >&2
		exit 2
		;;
	esac
done
want() { [[ " ${tiers[*]} " == *" $1 "* ]]; }

count_ctest() { # from ctest's summary "NN% tests passed, F tests failed out of T" and its JUnit file
	local line total fails before
	line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
	if [ -z "$line" ]; then failed=$((failed + 1)); return; fi
	total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
	fails=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
	before=$(wc -l <"$skips")
	python3 - "$junit" >>"$skips" <<-'EOF'
		import sys, xml.etree.ElementTree as ET
		for case in ET.parse(sys.argv[1]).iter("testcase"):
		    if case.find("skipped") is None:
		        continue
		    out = (case.findtext("system-out") or "").splitlines()
		    reason = next((l.strip() for l in out if l.startswith("peer missing: ")), None)
		    if reason is None:  # gtest prints the message on the line after "Skipped"
		        at = next((i for i, l in enumerate(out) if l.endswith(": Skipped")), None)
		        reason = out[at + 1].strip() if at is not None and at + 1 < len(out) else "skipped"
		    print(case.get("name").split("  # GetParam()")[0] + "\t" + (reason or "skipped"))
	EOF
	local skips_here=$(($(wc -l <"$skips") - before))
	passed=$((passed + total - fails - skips_here))
	failed=$((failed + fails))
	skipped=$((skipped + skips_here))
}
count_plain() { # from a runner's closing line "N passed, N failed[, N skipped]" and its SKIP lines
	local line
	line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1)
	if [ -z "$line" ]; then failed=$((failed + 1)); return; fi
	passed=$((passed + $(cut -d' ' -f1 <<<"$line")))
	failed=$((failed + $(cut -d' ' -f3 <<<"$line")))
	if [[ $line =~ ([0-9]+)\ skipped ]]; then skipped=$((skipped + BASH_REMATCH[1])); fi
	# "SKIP name (peer missing: tshark, 1.0 s)"
	sed -nE 's/^SKIP ([^ ]+) \((.*), [0-9.]+ s\)$/\1\t\2/p' "$log" >>"$skips"
}
run_ctest() { # label
	: >"$junit"
	ctest --test-dir build/host -j "$jobs" --output-on-failure -L "$1" --output-junit "$junit" 2>&1 | tee "$log"
	count_ctest
}
build() { # name, commands...
	local name=$1
	shift
	if "$@"; then echo "build $name: ok"; return 0; fi
	echo "build $name: FAILED"
	failed=$((failed + 1))
	return 1
}

if want format; then
	if tools/format_check.sh; then
		passed=$((passed + 1))
	else
		failed=$((failed + 1))
	fi
fi

if want unit || want wire; then
	if build host bash -c "cmake --preset host >/dev/null && cmake --build --preset host -j $jobs"; then
		want unit && run_ctest unit
		if want wire && ctest --test-dir build/host -N -L wire | grep -q "Total Tests: [1-9]"; then
			run_ctest wire
		fi
	fi
fi

if want system; then
	if build efi bash -c "cmake --preset efi >/dev/null && cmake --build --preset efi -j $jobs"; then
		tools/image_size.sh build/efi/tarn.efi || true
		tests/system/run.sh build/efi/tarn.efi 2>&1 | tee "$log"
		count_plain
	fi
fi

if want fuzz; then
	if build fuzz bash -c "cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j $jobs"; then
		tools/run-fuzz.sh build/fuzz "${TARN_FUZZ_SECONDS:-60}" 2>&1 | tee "$log"
		count_plain
	fi
fi

# Skips that leave a check undone on this machine: a missing peer, or no root for the
# wire tests. The other skips are counted by their reason; each of these is named.
unmet='\t(peer missing: .*|wire tests need root)$'
grep -v -P "$unmet" "$skips" | cut -f2 | sort | uniq -c | sed -E 's/^ *([0-9]+) (.*)/skipped \1 (\2)/'
peer_skips=$(grep -c -P "$unmet" "$skips")
grep -P "$unmet" "$skips" | sort | sed -E 's/^(.*)\t(.*)$/skipped \1 (\2)/'
summary="$passed passed, $failed failed, $skipped skipped"
if [ "$peer_skips" -gt 0 ]; then
	summary+=" ($peer_skips for a missing peer or without root"
	if [ "${TARN_PEERS_OPTIONAL:-0}" = 1 ]; then
		summary+=", allowed by TARN_PEERS_OPTIONAL=1)"
	else
		summary+=": install the peer and run as root, or set TARN_PEERS_OPTIONAL=1 where peers may be missing)"
		failed_peers=1
	fi
fi
echo "$summary"
[ "$failed" -eq 0 ] && [ -z "${failed_peers:-}" ]
