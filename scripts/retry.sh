# Sourced by scripts/test and scripts/reliability: one ctest run in which a
# test program that fails gets one more run, and the one line that names
# every test program that needed it. An intermittent failure in an
# event-driven program is the bug worth seeing, so it is named, never hidden.

retried=()
# What ctest runs under (a change of user), and what a retried name is
# marked with in the summary line; empty for an ordinary run.
ctest_as=()
retried_mark=""

# Runs ctest in BUILD_DIR with CTEST_ARGS, then the failed tests once more.
# Fails when one fails again, when ctest fails without naming a test, and
# when no test matches: a filter with a typo must not pass as a green run.
#   ctest_with_one_retry BUILD_DIR CTEST_ARGS...
ctest_with_one_retry() {
  local build=$1 list names
  shift
  list="$build/Testing/Temporary/LastTestsFailed.log"
  rm -f "$list"  # never a stale list from an earlier run
  (cd "$build" && "${ctest_as[@]}" ctest --no-tests=error "$@") && return 0
  names=$(sed "s/^[0-9]*://; s/\$/$retried_mark/" "$list" 2>/dev/null)
  [ -n "$names" ] || return 1
  mapfile -t -O "${#retried[@]}" retried <<<"$names"
  (cd "$build" && "${ctest_as[@]}" ctest --no-tests=error "$@" --rerun-failed)
}

# `retried: a, b` or `retried: none`.
print_retried() {
  if [ "${#retried[@]}" -gt 0 ]; then
    printf 'retried: %s\n' "$(printf '%s, ' "${retried[@]}" | sed 's/, $//')"
  else
    echo "retried: none"
  fi
}
