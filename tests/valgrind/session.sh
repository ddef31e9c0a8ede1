#!/usr/bin/env bash
# Runs one session of the real program under valgrind's memcheck inside the
# private desktop: start, type, browse and cancel, render twice, close. Fails
# on any invalid read or write and on definitely-lost bytes in our own code.
#
#   tests/valgrind/session.sh [BUILD_DIR]     default: build
#
# ZANFI_VALGRIND_KEEP=FOLDER keeps memcheck's report (with a suppression for
# every error) for writing zanfi.supp.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
for file in "$build/zanfi" "$build/tests/zanfi_recorder"; do
  if [ ! -x "$file" ]; then
    echo "session.sh: $file is missing; build first" >&2
    exit 2
  fi
done
export ZANFI_BINARY="$build/zanfi" ZANFI_RECORDER="$build/tests/zanfi_recorder"
export PYTHONDONTWRITEBYTECODE=1
exec "$root/scripts/harness" /usr/bin/python3 "$root/tests/valgrind/session.py"
