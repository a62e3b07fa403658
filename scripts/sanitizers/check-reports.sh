#!/usr/bin/env bash
# scripts/sanitizers/check-reports.sh FOLDER: prints every sanitizer report in FOLDER and fails
# when there is one.
set -euo pipefail
shopt -s nullglob
reports=("$1"/report.*)
[ ${#reports[@]} -eq 0 ] && exit 0
for r in "${reports[@]}"; do
  echo "==== $r"
  cat "$r"
done
echo "${#reports[@]} sanitizer report(s) in $1" >&2
exit 1
