#!/usr/bin/env bash
# Runs every fuzz target in a build folder for a fixed time on its corpus
# (tests/fuzz/corpus/<target>/); fails on the first target that finds a fault.
set -uo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/fuzz}
seconds=${2:-20}
status=0
for target in tests/fuzz/*.cpp; do
	[ -e "$target" ] || continue
	name=$(basename "$target" .cpp)
	corpus=tests/fuzz/corpus/$name
	work=$(mktemp -d)
	[ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null
	if "$dir/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
		-print_final_stats=0 "$work" >"$work.log" 2>&1; then
		echo "fuzz $name: ok"
	else
		echo "fuzz $name: FAILED"
		tail -n 40 "$work.log"
		status=1
	fi
	rm -rf "$work" "$work.log"
done
exit $status
