#!/usr/bin/env bash
# Keeps the catalogues honest: po/zanfi.pot is what scripts/pot makes from
# the sources today, and every catalogue of po/LINGUAS translates every one
# of its messages, none fuzzy, passes msgfmt's checks (format directives
# included) and keeps the file choosers' filter names free of the "|" that
# would change their patterns.
#
# Usage: tests/catalogues_test.sh SOURCE_DIR
# Exit status: 0 when every check passes, 1 when one fails, 2 on misuse or a
# missing tool.
set -uo pipefail

source_dir=${1:-}
if [ -z "$source_dir" ] || [ ! -f "$source_dir/po/LINGUAS" ]; then
  echo "usage: $0 SOURCE_DIR" >&2
  exit 2
fi
for tool in xgettext msgfmt msgcmp msggrep; do
  command -v "$tool" >/dev/null || { echo "catalogues_test: $tool is missing (gettext)" >&2; exit 2; }
done
cd "$source_dir" || exit 2

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! diff -u po/zanfi.pot <(scripts/pot --stdout) >&2; then
  fail "po/zanfi.pot is stale: run scripts/pot"
fi

languages=0
while read -r lang; do
  case "$lang" in '' | '#'*) continue ;; esac
  languages=$((languages + 1))
  po=po/$lang.po
  [ -f "$po" ] || { fail "$po is missing"; continue; }
  # --check takes in the format directives (--check-format) of every
  # c-format message, the header and the domain.
  report=$(msgfmt --check --check-format --check-header --check-domain -o /dev/null "$po" 2>&1) || fail "$po: $report"
  # Every message of the template, translated (an untranslated one counts
  # as missing).
  report=$(msgcmp "$po" po/zanfi.pot 2>&1) || fail "$po lacks translations: $report"
  # msgfmt counts them: "33 translated messages, 1 fuzzy translation, 2
  # untranslated messages."
  counts=$(LC_ALL=C msgfmt --statistics -o /dev/null "$po" 2>&1)
  case "$counts" in
    *untranslated* | *fuzzy*) fail "$po: $counts" ;;
  esac
  # A filter name ends at "|" in the pattern string the chooser reads.
  bad=$(msggrep --msgid -e ' (\*\.' "$po" | msggrep --msgstr -E -e '[|]' | grep -c '^msgid ' || true)
  [ "$bad" -eq 0 ] || fail "$po: a filter name holds '|'"
done <po/LINGUAS
[ "$languages" -gt 0 ] || fail "po/LINGUAS lists no language"

if [ "$failures" -ne 0 ]; then
  echo "catalogues_test: $failures check(s) failed" >&2
  exit 1
fi
echo "catalogues_test: $languages catalogues, all checks passed"
