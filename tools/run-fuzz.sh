#!/usr/bin/env bash
# Runs every fuzz target of a build folder for a fixed time on its corpus
# (tests/fuzz/corpus/<target>/), several at once, and ends with "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/fuzz}
seconds=${2:-20}
parallel=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

run_one() { # target name
	local name=$1 work
	work=$(mktemp -d)
	[ -d "tests/fuzz/corpus/$name" ] && cp -r "tests/fuzz/corpus/$name"/. "$work"/
	# A fixed seed and run count keep CI repeatable; the time cap bounds slow targets.
	if timeout $((seconds + 60)) "$dir/$name" -seed=1 -runs="${TARN_FUZZ_RUNS:-100000}" -max_total_time="$seconds" -timeout=10 \
		-rss_limit_mb=2048 -print_final_stats=0 "$work" >"$results/$name.log" 2>&1; then
		echo ok >"$results/$name.status"
	else
		echo failed >"$results/$name.status"
	fi
	rm -rf "$work"
}
export -f run_one
export dir seconds results

ls tests/fuzz/*.cpp 2>/dev/null | xargs -r -n1 basename | sed 's/\.cpp$//' |
	xargs -r -P "$parallel" -I{} bash -c 'run_one {}'

passed=0
failed=0
for status in "$results"/*.status; do
	[ -e "$status" ] || continue
	name=$(basename "$status" .status)
	if [ "$(cat "$status")" = ok ]; then
		echo "fuzz $name: ok"
		passed=$((passed + 1))
	else
		echo "fuzz $name: FAILED"
		tail -n 40 "$results/$name.log"
		failed=$((failed + 1))
	fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
