# Sourced before running tests of a sanitizer build (scripts/test.sh, scripts/tsan.sh; by hand:
# `. scripts/sanitizers/env.sh; ctest --test-dir build-asan`). The agent and the plugins the
# tests start inherit these settings. With KELVANE_SANITIZER_REPORTS set to a folder, every
# report of every process (also of plugins and agents a test does not watch) is written there
# as a file (report.<pid>) instead of to standard error; the scripts fail when any appears.
_kv_supp="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
_kv_log=""
if [ -n "${KELVANE_SANITIZER_REPORTS:-}" ]; then
  mkdir -p "$KELVANE_SANITIZER_REPORTS"
  _kv_log=":log_path=$KELVANE_SANITIZER_REPORTS/report"
fi
# No recovery and a non-zero exit on the first finding; leaks are checked at every exit.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0$_kv_log"
export LSAN_OPTIONS="suppressions=$_kv_supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1$_kv_log"
# halt_on_error=0: every race of a run is reported (the process still fails at exit).
export TSAN_OPTIONS="suppressions=$_kv_supp/tsan.supp:halt_on_error=0:second_deadlock_stack=1$_kv_log"
unset _kv_supp _kv_log
