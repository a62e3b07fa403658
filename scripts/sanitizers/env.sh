# Sourced before running tests of a sanitizer build (scripts/test.sh, scripts/tsan.sh; by hand:
# `. scripts/sanitizers/env.sh; ctest --test-dir build-asan`). The agent and the plugins the
# tests start inherit these settings.
_kv_supp="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# No recovery and a non-zero exit on the first finding; leaks are checked at every exit.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_string_checks=0"
export LSAN_OPTIONS="suppressions=$_kv_supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# second_deadlock_stack: both stacks of a lock-order report.
export TSAN_OPTIONS="suppressions=$_kv_supp/tsan.supp:halt_on_error=0:second_deadlock_stack=1"
unset _kv_supp
