#!/usr/bin/env bash
# Installs Zanfi from a throw-away build into a throw-away prefix and checks
# what a desktop user and a software centre get: the program, a valid menu
# entry whose Exec and Icon name what was installed, the icons at their
# sizes, valid AppStream metainfo that launches that menu entry, and a manual
# page that renders without a warning, and a catalogue for every language of
# po/LINGUAS, whose texts the menu entry and the metainfo carry too. Nothing
# else may be installed. The icon sizes installed are the renderings the
# build made and built into the program; the build folder holds the same
# catalogues, for the program run from there. The installed program, started
# from the prefix in German in a private desktop (scripts/harness), shows
# the German caption of its catalogue.
#
# Usage: tests/install_test.sh SOURCE_DIR [--require-desktop]
# Exit status: 0 when every check passes, 1 when one fails, 2 on misuse or a
# missing tool, 77 when every other check passed but the private desktop,
# its accessibility client or the German locale is missing for the last one
# (--require-desktop makes that a missing tool).
set -uo pipefail

source_dir=${1:-}
require_desktop=${2:-}
if [ -z "$source_dir" ] || [ ! -f "$source_dir/CMakeLists.txt" ] ||
  { [ -n "$require_desktop" ] && [ "$require_desktop" != --require-desktop ]; }; then
  echo "usage: $0 SOURCE_DIR [--require-desktop]" >&2
  exit 2
fi
source_dir=$(cd "$source_dir" && pwd)

for tool in cmake desktop-file-validate appstreamcli man od msgunfmt; do
  if ! command -v "$tool" >/dev/null; then
    echo "install_test: $tool is missing (desktop-file-utils, appstream, man-db, coreutils, gettext)" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zanfi-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
build=$work/build
prefix=$work/prefix

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Only the program is built: the install rules cover nothing else, and the
# tests and benchmarks would double the time for no gain here. The prefix is
# given at configure time, as a package build gives it: the program keeps
# the locale folder it was configured for.
if ! cmake -S "$source_dir" -B "$build" -DBUILD_TESTING=OFF -DZANFI_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
  >"$work/configure.log" 2>&1; then
  cat "$work/configure.log" >&2
  echo "FAIL: configure" >&2
  exit 1
fi
if ! cmake --build "$build" --target zanfi zanfi-farm -j "$(nproc)" >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "FAIL: build" >&2
  exit 1
fi
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "FAIL: cmake --install" >&2
  exit 1
fi

desktop=$prefix/share/applications/zanfi.desktop
svg=$prefix/share/icons/hicolor/scalable/apps/zanfi.svg
sizes=(16 32 48 64 128)
pngs=()
for size in "${sizes[@]}"; do pngs+=("$prefix/share/icons/hicolor/${size}x$size/apps/zanfi.png"); done
metainfo=$prefix/share/metainfo/org.example.zanfi.metainfo.xml
manpage=$prefix/share/man/man1/zanfi.1
farm=$prefix/bin/zanfi-farm
farm_manpage=$prefix/share/man/man1/zanfi-farm.1
mapfile -t languages < <(grep -v '^#' "$source_dir/po/LINGUAS" | grep .)
catalogues=()
for lang in "${languages[@]}"; do catalogues+=("$prefix/share/locale/$lang/LC_MESSAGES/zanfi.mo"); done
expected=("$prefix/bin/zanfi" "$farm" "$desktop" "$svg" "${pngs[@]}" "$metainfo" "$manpage" "$farm_manpage"
  "${catalogues[@]}")

# --- what was installed -------------------------------------------------------
[ -x "$prefix/bin/zanfi" ] || fail "bin/zanfi missing or not executable"
[ -x "$farm" ] || fail "bin/zanfi-farm missing or not executable"
for f in "$desktop" "$svg" "${pngs[@]}" "$metainfo" "$manpage"; do
  [ -f "$f" ] && [ -s "$f" ] || fail "${f#"$prefix"/} missing or empty"
done
installed=$(cd "$prefix" && find . -type f | sort)
wanted=$(for f in "${expected[@]}"; do echo ".${f#"$prefix"}"; done | sort)
if [ "$installed" != "$wanted" ]; then
  fail "installed files differ from the expected set"
  diff <(echo "$wanted") <(echo "$installed") >&2
fi

# --- the catalogues -----------------------------------------------------------
# Each one is the build of its po/LL.po: the same messages, read back.
for lang in "${languages[@]}"; do
  mo=$prefix/share/locale/$lang/LC_MESSAGES/zanfi.mo
  [ -f "$mo" ] || continue  # reported with the installed files above
  if ! report=$(msgunfmt "$mo" 2>&1); then
    fail "share/locale/$lang/LC_MESSAGES/zanfi.mo does not read back: $report"
  elif ! grep -q '^msgid "Options"$' <<<"$report"; then
    fail "share/locale/$lang/LC_MESSAGES/zanfi.mo lacks the captions"
  fi
  cmp -s "$mo" "$build/locale/$lang/LC_MESSAGES/zanfi.mo" || fail "build folder lacks locale/$lang/LC_MESSAGES/zanfi.mo"
done

# --- the menu entry -----------------------------------------------------------
# Hints count as failures too: a clean entry prints nothing.
if [ -f "$desktop" ]; then
  if ! report=$(desktop-file-validate "$desktop" 2>&1) || [ -n "$report" ]; then
    fail "desktop-file-validate: $report"
  fi
  entry() { sed -n "s/^$1=//p" "$desktop" | head -n 1; }
  exec_line=$(entry Exec)
  [ -x "$prefix/bin/${exec_line%% *}" ] || fail "Exec=$exec_line names no installed program"
  icon=$(entry Icon)
  for size in scalable "${sizes[@]}"; do
    dir=${size}x$size/apps
    [ "$size" = scalable ] && dir=scalable/apps
    ls "$prefix/share/icons/hicolor/$dir/$icon".* >/dev/null 2>&1 || fail "Icon=$icon has no file in hicolor/$dir"
  done
  [ "$(entry Type)" = Application ] || fail "Type is not Application"
  # The program's name is the same in every language; what it does is told
  # in each.
  grep -q '^Name\[' "$desktop" && fail "the menu entry translates the program's name"
  for lang in "${languages[@]}"; do
    for key in GenericName Comment Keywords; do
      grep -q "^$key\[$lang\]=." "$desktop" || fail "the menu entry has no $key[$lang]"
    done
  done
  case ";$(entry Categories)" in
    *";Graphics;"*) ;;
    *) fail "Categories lacks Graphics" ;;
  esac
fi

# --- the icons ----------------------------------------------------------------
# A PNG starts with an 8-byte signature and the IHDR chunk, whose first two
# words are the width and the height, big-endian.
for i in "${!sizes[@]}"; do
  png=${pngs[$i]} want=${sizes[$i]}x${sizes[$i]}
  [ -f "$png" ] || continue
  signature=$(od -An -tx1 -N8 "$png" | tr -d ' \n')
  [ "$signature" = 89504e470d0a1a0a ] || fail "$want/apps/zanfi.png is no PNG"
  size=$(od -An -tu1 -j16 -N8 "$png" | awk '{ print $1*16777216 + $2*65536 + $3*256 + $4 "x" $5*16777216 + $6*65536 + $7*256 + $8 }')
  [ "$size" = "$want" ] || fail "$want/apps/zanfi.png is $size"
  cmp -s "$png" "$build/icons/hicolor/$want/apps/zanfi.png" || fail "$want/apps/zanfi.png is not the build's rendering"
done
if [ -f "$svg" ]; then
  grep -q '<svg[^>]*xmlns="http://www.w3.org/2000/svg"' "$svg" || fail "zanfi.svg has no SVG root"
  grep -q '</svg>' "$svg" || fail "zanfi.svg is cut short"
fi

# --- the AppStream metainfo ---------------------------------------------------
# Warnings and pedantic hints count as failures too.
if [ -f "$metainfo" ]; then
  if ! report=$(appstreamcli validate --no-net --pedantic --no-color "$metainfo" 2>&1); then
    fail "appstreamcli validate: $report"
  fi
  launchable=$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' "$metainfo")
  [ "$launchable" = "${desktop##*/}" ] || fail "metainfo launches '$launchable', not ${desktop##*/}"
  grep -q '<project_license>MIT</project_license>' "$metainfo" || fail "metainfo's project licence is not MIT, as LICENSE says"
  for lang in "${languages[@]}"; do
    grep -q "<summary xml:lang=\"$lang\">" "$metainfo" || fail "metainfo has no summary in $lang"
    [ "$(grep -c "<p xml:lang=\"$lang\">" "$metainfo")" -eq 2 ] || fail "metainfo's description is not whole in $lang"
  done
fi

# --- zanfi-farm ----------------------------------------------------------------
# The installed farm answers for itself, and its page renders cleanly.
if [ -x "$farm" ]; then
  version=$("$farm" --version 2>&1) || fail "zanfi-farm --version failed: $version"
  [ "$version" = "zanfi-farm $(sed -n 's/^project(zanfi VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")" ] ||
    fail "zanfi-farm --version says '$version'"
  "$farm" --help | grep -q 'ZanfiFarm.conf' || fail "zanfi-farm --help does not name its configuration"
fi
if [ -f "$farm_manpage" ]; then
  page=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$farm_manpage" 2>"$work/farm-man.err")
  [ -s "$work/farm-man.err" ] && fail "zanfi-farm's man warnings: $(cat "$work/farm-man.err")"
  for section in NAME SYNOPSIS DESCRIPTION ENGINES CONFIGURATION "EXIT STATUS" ENVIRONMENT; do
    grep -q "^$section" <<<"$page" || fail "zanfi-farm's man page has no $section section"
  done
fi

# --- the manual page ----------------------------------------------------------
if [ -f "$manpage" ]; then
  page=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$manpage" 2>"$work/man.err")
  status=$?
  [ "$status" -eq 0 ] || fail "man exited with $status"
  [ -s "$work/man.err" ] && fail "man warnings: $(cat "$work/man.err")"
  for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES; do
    grep -q "^$section" <<<"$page" || fail "man page has no $section section"
  done
  grep -q 'ZanfiSettings\.prefs' <<<"$page" || fail "man page does not name ZanfiSettings.prefs"
  grep -q 'PATH' <<<"$page" || fail "man page does not name PATH"
  # Switch words and paths must not be broken at a hyphen the page did not
  # write: every dash it writes is \-, which never ends a line.
  for width in 60 70 80; do
    broken=$(LC_ALL=C.UTF-8 MANWIDTH=$width man -l "$manpage" 2>/dev/null | grep -E '[[:alpha:]](-|‐)$')
    [ -z "$broken" ] || fail "man page hyphenates at width $width: $broken"
  done
fi

# --- the installed program in German -----------------------------------------
# Started from the prefix, with no catalogue beside it, the program finds
# its catalogues only in the locale folder built into it: one that is not
# where they were installed shows the English captions. The frame caption
# is read back over the accessibility bus, as the end-to-end tests read it.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
missing=
for tool in Xvfb openbox wmctrl dbus-daemon; do
  command -v "$tool" >/dev/null || missing+=" $tool"
done
"$python" -c 'import pyatspi' 2>/dev/null || missing+=" pyatspi"
locale -a 2>/dev/null | grep -qx 'de_DE\.utf8' || missing+=" the de_DE.UTF-8 locale"
if [ -n "$missing" ]; then
  echo "install_test: the installed program in German needs:$missing (scripts/deps test)" >&2
  [ -n "$require_desktop" ] && exit 2
  [ "$failures" -eq 0 ] && exit 77
elif ! report=$("$source_dir/scripts/harness" env ZANFI_BINARY="$prefix/bin/zanfi" \
  ZANFI_LOCALES="$prefix/share/locale" PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$source_dir/tests/e2e" \
  "$python" - "$work" 2>&1 <<'EOF'
import gettext
import os
import sys

from zanfi_e2e import ROW, WARNING, Zanfi

OPTIONS = 5  # the frame around the ten options
english = ROW[OPTIONS][6]
wanted = gettext.translation("zanfi", os.environ["ZANFI_LOCALES"], languages=["de"]).gettext(english)
if wanted == english:
    sys.exit("the installed German catalogue does not translate %r" % english)
run = Zanfi(sys.argv[1], env={"LANG": "de_DE.UTF-8"}).wait_ready()
try:
    shown = run.text(OPTIONS)
finally:
    status = run.close()
if shown != wanted:
    sys.exit("the installed program in German shows %r, not %r" % (shown, wanted))
if status != 0 or WARNING.search(run.stderr_text()):
    sys.exit("the installed program ended with %s: %s" % (status, run.stderr_text()))
EOF
); then
  fail "$report"
fi

if [ "$failures" -ne 0 ]; then
  echo "install_test: $failures check(s) failed" >&2
  exit 1
fi
echo "install_test: all checks passed"
