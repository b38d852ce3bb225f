#!/usr/bin/env bash
# The launcher's installer package under Wine, in a prefix of its own (installing writes
# the profile's folders and the installer's records, which no other test may see):
# - the package holds the launcher and its three DLLs only, and needs no administrator;
# - it installs with msiexec /qn per user into %LOCALAPPDATA%\Programs\Corvanth Launcher,
#   with a Start-menu shortcut that points at the installed launcher and shows its icon,
#   and an entry in the installed-programs list with the launcher's icon and folder that
#   uninstalls it;
# - a newer package replaces it in place (one product, the newer one's files), a rebuilt
#   package of the same version too, and an older one refuses to run;
# - uninstalling removes the program, the shortcut and the entry;
# - the player's data folder (%LOCALAPPDATA%\CorvanthLauncher) comes through all of it
#   untouched.
#
#   package_test.sh WINE BUILD-DIR PACKAGE-PROBE.exe WORK-DIR
#
# BUILD-DIR is the Windows build (its bin/ holds cvh-launcher.exe and the DLLs). WORK-DIR is
# emptied first and kept when the test fails, with the installer's logs.
set -euo pipefail
wine=$1 build=$2 probe=$3 work=$4
repo=$(cd "$(dirname "$0")/../../.." && pwd)
upgrade_code='{808E7A46-EE9B-4EB9-9985-0CCD81CA1A14}'

rm -rf "$work"
mkdir -p "$work"
prefix=""
step="building the packages"
fail() {
  echo "FAIL ($step): $*" >&2
  # The prefix is large and says nothing the installer's logs do not: only they are kept.
  # (Only this test's own: the run's shared prefix may be in WINEPREFIX before it.)
  if [ -n "$prefix" ]; then
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$prefix"
  fi
  echo "(the packages and the installer's logs are kept in $work)" >&2
  exit 1
}

# --- The packages -------------------------------------------------------------------
package() {  # VERSION OUT [BUILD]
  "$repo/scripts/package-windows" --no-build --build "${3:-$build}" --version "$1" --out "$2" >/dev/null ||
    fail "scripts/package-windows --version $1 failed"
}
# The older release carries another program as its launcher, so that after the upgrade the
# installed file shows which package it came from.
old_build=$work/old-build
mkdir -p "$old_build/bin" "$old_build/windows-resources"
cp "$build/bin/libsodium.dll" "$build/bin/e_sqlite3.dll" "$build/bin/WebView2Loader.dll" "$old_build/bin/"
cp "$probe" "$old_build/bin/cvh-launcher.exe"
cp "$build/windows-resources/cvh-launcher.ico" "$old_build/windows-resources/"
package 1.2.3 "$work/old.msi" "$old_build"
package 1.3.0 "$work/new.msi"
package 1.3.0 "$work/rebuilt.msi"

table() { msiinfo export "$1" "$2" | tr -d '\r' | tail -n +4; }
property() { table "$1" Property | awk -F'\t' -v p="$2" '$1 == p { print $2 }'; }
declare -A code exe
for p in old new rebuilt; do code[$p]=$(property "$work/$p.msi" ProductCode); done
[ "${code[new]}" != "${code[rebuilt]}" ] || fail "two builds of a package share the product code ${code[new]}"

step="the package's contents"
files=$(table "$work/new.msi" File | cut -f3 | sort | tr '\n' ' ')
[ "$files" = "WebView2Loader.dll cvh-launcher.exe e_sqlite3.dll libsodium.dll " ] ||
  fail "the package holds: $files"
[ "$(property "$work/new.msi" ProductVersion)" = 1.3.0 ] || fail "ProductVersion is not 1.3.0"
[ "$(property "$work/new.msi" UpgradeCode)" = "$upgrade_code" ] || fail "another upgrade code"
[ -z "$(property "$work/new.msi" ALLUSERS)" ] || fail "ALLUSERS is set: the package installs per machine"
# Word count bit 8: the package needs no elevation, so Windows asks for no administrator.
words=$(msiinfo suminfo "$work/new.msi" | sed -n 's/^Source: \([0-9]*\).*/\1/p')
[ -n "$words" ] && [ $((words & 8)) -ne 0 ] || fail "the summary's word count ($words) asks for elevation"
# Each package's own launcher, to compare the installed one with.
for p in old new rebuilt; do
  mkdir -p "$work/$p-files"
  msiextract -C "$work/$p-files" "$work/$p.msi" >/dev/null
  exe[$p]="$work/$p-files/Programs/Corvanth Launcher/cvh-launcher.exe"
done
msiinfo extract "$work/new.msi" Icon.cvh_launcher.ico >"$work/package-icon.ico"
cmp -s "$work/package-icon.ico" "$build/windows-resources/cvh-launcher.ico" ||
  fail "the package's icon is not the launcher's"

# --- A prefix of its own ------------------------------------------------------------
step="making the Wine prefix"
prefix=$work/prefix
export WINEPREFIX=$prefix WINEDEBUG=-all
# Nothing here needs a screen, and a new prefix's first start may show a window on the
# run's display, where other tests read the screen back.
unset DISPLAY
# No desktop entries on the build machine for the shortcuts Wine sees being made.
export WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot -i >/dev/null 2>&1 || fail "wineboot failed"
win() { "$wine" "$@" 2>/dev/null | tr -d '\r'; }
unix_path() { "$wine" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
local_app_data=$(win cmd /c echo %LOCALAPPDATA%)
app_data=$(win cmd /c echo %APPDATA%)
install_dir_w="$local_app_data\\Programs\\Corvanth Launcher"
launcher_w="$install_dir_w\\cvh-launcher.exe"
install_dir=$(unix_path "$install_dir_w")
shortcut=$(unix_path "$app_data\\Microsoft\\Windows\\Start Menu\\Programs\\Corvanth Launcher.lnk")
data_dir=$(unix_path "$local_app_data\\CorvanthLauncher")
[ -n "$install_dir" ] && [ -n "$shortcut" ] && [ -n "$data_dir" ] || fail "no profile folders in the prefix"

# The player's data, there before the launcher is first installed (as after a removal and
# a new install): a file and a folder with a file, compared after every step.
mkdir -p "$data_dir/backup"
echo '{"kept": true}' >"$data_dir/state.json"
echo '{"vmArgs": []}' >"$data_dir/backup/ProjectZomboid64.json"
(cd "$data_dir" && find . -type f -exec sha256sum {} + | sort) >"$work/data.sha256"
data_is_untouched() {
  (cd "$data_dir" 2>/dev/null && find . -type f -exec sha256sum {} + | sort) | cmp -s - "$work/data.sha256" ||
    fail "the data folder changed"
}

run_msiexec() {  # LOG /i|/x PACKAGE: the answer of msiexec, with its verbose log kept
  local log=$1
  shift
  set +e
  "$wine" msiexec "$1" "$("$wine" winepath -w "$2" 2>/dev/null | tr -d '\r')" /qn \
    /l*v "$("$wine" winepath -w "$work/$log.log" 2>/dev/null | tr -d '\r')" >/dev/null 2>&1
  local rc=$?
  set -e
  return $rc
}

# The products of the upgrade code as the Windows Installer lists them: "CODE VERSION CONTEXT".
products() { win "$probe" products "$upgrade_code" | sed -n 's/^product //p'; }
# The product's entry in the installed-programs list. Windows keeps a per-user product's
# entry with the user's; Wine's installer writes every product's under HKLM. Either counts.
uninstall_entry() {
  local hive
  for hive in HKCU HKLM; do
    win reg query "$hive\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$1" && return 0
  done
  return 1
}

is_installed() {  # CODE VERSION EXE: the one installed product, its files and its entries
  local code=$1 version=$2 exe=$3
  [ "$(products)" = "$code $version user" ] || fail "installed products: $(products | tr '\n' ';') (want $code $version user)"
  for f in cvh-launcher.exe libsodium.dll e_sqlite3.dll WebView2Loader.dll; do
    [ -f "$install_dir/$f" ] || fail "$f is not in $install_dir_w"
  done
  cmp -s "$install_dir/cvh-launcher.exe" "$exe" || fail "the installed cvh-launcher.exe is not the $version package's"
  [ -f "$shortcut" ] || fail "no Start-menu shortcut"
  win "$probe" shortcut "$("$wine" winepath -w "$shortcut" 2>/dev/null | tr -d '\r')" >"$work/shortcut.txt" ||
    fail "the shortcut cannot be read"
  grep -Fqix "target $launcher_w" "$work/shortcut.txt" ||
    fail "the shortcut does not point at $launcher_w: $(tr '\n' ';' <"$work/shortcut.txt")"
  sed -n 's/^workdir \(.*[^\\]\)\\*$/\1/p' "$work/shortcut.txt" | grep -Fqix "$install_dir_w" ||
    fail "the shortcut does not start in the install folder: $(tr '\n' ';' <"$work/shortcut.txt")"
  local icon
  icon=$(sed -n 's/^icon \(.*\) 0$/\1/p' "$work/shortcut.txt")
  [ -n "$icon" ] && cmp -s "$(unix_path "$icon")" "$work/package-icon.ico" ||
    fail "the shortcut's icon is not the launcher's: $(grep '^icon' "$work/shortcut.txt")"
  # The entry's icon and folder as the Installer answers for the product.
  win "$probe" entry "$code" >"$work/product.txt" || fail "the Installer does not know $code"
  sed -n 's/^location \(.*[^\\]\)\\*$/\1/p' "$work/product.txt" | grep -Fqix "$install_dir_w" ||
    fail "the entry's install location is not $install_dir_w: $(tr '\n' ';' <"$work/product.txt")"
  icon=$(sed -n 's/^icon \(.\+\)$/\1/p' "$work/product.txt")
  [ -n "$icon" ] && cmp -s "$(unix_path "$icon")" "$work/package-icon.ico" ||
    fail "the entry's icon is not the launcher's: $(grep '^icon' "$work/product.txt")"
  uninstall_entry "$code" >"$work/entry.txt" || fail "no entry for $code in the installed-programs list"
  grep -Eq 'DisplayName +REG_SZ +Corvanth Launcher$' "$work/entry.txt" || fail "the entry's name: $(cat "$work/entry.txt")"
  grep -Eq "DisplayVersion +REG_SZ +$version\$" "$work/entry.txt" || fail "the entry's version is not $version"
  grep -Eiq "UninstallString +REG_EXPAND_SZ +MsiExec.exe /X$code\$" "$work/entry.txt" ||
    fail "the entry does not uninstall $code: $(grep UninstallString "$work/entry.txt")"
  data_is_untouched
}

step="installing 1.2.3"
run_msiexec install-old /i "$work/old.msi" || fail "msiexec /i exited with $?"
is_installed "${code[old]}" 1.2.3 "${exe[old]}"

step="upgrading to 1.3.0"
run_msiexec install-new /i "$work/new.msi" || fail "msiexec /i exited with $?"
is_installed "${code[new]}" 1.3.0 "${exe[new]}"
! uninstall_entry "${code[old]}" >/dev/null || fail "1.2.3 is still in the installed-programs list"

step="installing a rebuilt 1.3.0"
run_msiexec install-rebuilt /i "$work/rebuilt.msi" || fail "msiexec /i exited with $?"
is_installed "${code[rebuilt]}" 1.3.0 "${exe[rebuilt]}"
! uninstall_entry "${code[new]}" >/dev/null || fail "the first 1.3.0 is still in the installed-programs list"

step="installing 1.2.3 over 1.3.0"
if run_msiexec install-older /i "$work/old.msi"; then fail "the older package installed"; fi
is_installed "${code[rebuilt]}" 1.3.0 "${exe[rebuilt]}"

step="uninstalling"
run_msiexec uninstall /x "$work/rebuilt.msi" || fail "msiexec /x exited with $?"
[ -z "$(products)" ] || fail "still installed: $(products | tr '\n' ';')"
[ ! -e "$install_dir" ] || fail "$install_dir_w is left: $(ls -A "$install_dir" | tr '\n' ' ')"
[ ! -e "$shortcut" ] || fail "the Start-menu shortcut is left"
! uninstall_entry "${code[rebuilt]}" >/dev/null || fail "the installed-programs list still has the launcher"
! win reg query 'HKCU\Software\Corvanth\Corvanth Launcher' >/dev/null || fail "the launcher's HKCU key is left"
data_is_untouched

wineserver -k >/dev/null 2>&1 || true
trap - EXIT
rm -rf "$work"
echo "package: installed, upgraded, refused a downgrade and uninstalled; the data folder untouched"
