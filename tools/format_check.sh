#!/usr/bin/env bash
# Checks C++ formatting against .clang-format with `clang-format --dry-run -Werror`.
#
# tools/format_base says how much: the word "tree" checks every C++ file git knows;
# a commit checks only the lines changed since that commit (committed or not) and
# every file git does not track yet. The tree keeps the commit until its one
# whole-tree formatting commit, so that nobody has to reformat a file they touch;
# after that commit, tools/format_base says "tree".
# Ends with "format: N files checked, N with slips" and fails on a slip.
set -uo pipefail
cd "$(dirname "$0")/.."
base=$(tr -d ' \n' <tools/format_base)
checked=0
slips=0

check() { # file, clang-format options...
	local file=$1
	shift
	checked=$((checked + 1))
	if ! clang-format --dry-run -Werror "$@" "$file"; then
		slips=$((slips + 1))
	fi
}

if [ "$base" = tree ]; then
	while IFS= read -r file; do
		check "$file"
	done < <(git ls-files -- '*.cpp' '*.h')
else
	if ! git rev-parse --quiet --verify "$base^{commit}" >/dev/null; then
		echo "format: tools/format_base names $base, which is not a commit here"
		exit 1
	fi
	# Hunks of the working tree against the base: "+++ b/<file>" then "@@ -a,b +c,d @@".
	declare -A lines=()
	file=
	while IFS= read -r line; do
		case $line in
		"+++ /dev/null") file= ;;
		"+++ b/"*) file=${line#+++ b/} ;;
		"@@ "*)
			[ -n "$file" ] || continue
			range=$(sed -E 's/^@@ -[0-9,]+ \+([0-9]+)(,([0-9]+))? @@.*/\1 \3/' <<<"$line")
			read -r start count <<<"$range"
			count=${count:-1}
			[ "$count" -gt 0 ] || continue
			lines[$file]+=" --lines=$start:$((start + count - 1))"
			;;
		esac
	done < <(git diff -U0 --no-color --no-ext-diff "$base" -- '*.cpp' '*.h')
	for file in "${!lines[@]}"; do
		# shellcheck disable=SC2086 # the options are words on purpose
		check "$file" ${lines[$file]}
	done
	while IFS= read -r file; do
		check "$file"
	done < <(git ls-files --others --exclude-standard -- '*.cpp' '*.h')
fi

echo "format: $checked files checked, $slips with slips"
[ "$slips" -eq 0 ]
