#!/usr/bin/env bash
# The Debian package, end to end: builds it with the README's command
# (`cmake --workflow --preset package`), checks it with lintian (no errors),
# installs it with dpkg, installs samples/Sample.app with the installed
# program and checks what landed and its tags, then purges the package.
#
#   scripts/package-test.sh
#
# Exit status 0 passed, 1 failed, 77 skipped with the reason on standard
# output: without root or dpkg, or when the package (or a file of it) is on
# this machine already, which is left exactly as it is. The machine is left
# as the test found it, also when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly package=package-copy
readonly program=/usr/lib/package_copy/package_copy

skip() { echo "skipped: $*"; exit 77; }
# dpkg with its output in LOG, waiting (bounded) while apt or another dpkg
# holds its lock, as apt-get would: run_dpkg LOG ARGUMENT...
run_dpkg() {
  local log=$1 tries=0
  shift
  until dpkg "$@" >"$log" 2>&1; do
    grep -q 'lock' "$log" && [ $((tries += 1)) -lt 120 ] || return 1
    sleep 1
  done
}
fail() { echo "FAILED: $*" >&2; exit 1; }
expect_eq() {  # what, expected, actual
  [ "$2" == "$3" ] || fail "$1: expected '$2', got '$3'"
}

[ "$(id -u)" -eq 0 ] || skip "installing a Debian package needs root"
command -v dpkg >/dev/null && command -v dpkg-deb >/dev/null || skip "no dpkg on this machine"
for tool in lintian dpkg-shlibdeps getfattr setfattr; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/deps.sh installs it)"
done

work=$(mktemp -d /tmp/package_copy-package-test.XXXXXX)
installed_by_us=0
cleanup() {
  local status=$?
  if [ "$installed_by_us" -eq 1 ]; then
    run_dpkg "$work/purge.log" --purge "$package" || {
      cat "$work/purge.log" >&2
      echo "FAILED: could not purge $package" >&2
      status=1
    }
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# One run at a time on this machine: two would install and purge the same
# package under each other. The lock is on dpkg's own directory (dpkg
# locks files inside it, never the directory), so it leaves nothing behind.
exec 9</var/lib/dpkg
flock -w 900 9 || fail "another package test holds the lock on /var/lib/dpkg"

# What stands there already is somebody's install, never ours to touch.
status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
case "$status" in
  "" | *" not-installed") ;;
  *) skip "$package is on this machine already ($status); it is left as it is" ;;
esac

# --- Build and check ---------------------------------------------------------

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
cmake --workflow --preset package >"$work/build.log" 2>&1 || {
  cat "$work/build.log" >&2
  fail "cmake --workflow --preset package"
}
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$work/build.log" | tail -n 1)
[ -f "$deb" ] || fail "no package named in the build's output"
echo "built $deb"

expect_eq "package name" "$package" "$(dpkg-deb -f "$deb" Package)"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libplist libattr1; do
  [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library: $depends"
done

# Files of the package that stand on this machine without it would be
# overwritten by the install: somebody's, so the test stays away.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|' >"$work/contents"
while read -r path; do
  [ "${path%/}" != "$path" ] && continue  # a directory
  if [ -e "$path" ] || [ -L "$path" ]; then skip "$path stands here without the package"; fi
done <"$work/contents"

lintian_status=0
lintian --fail-on error --info "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
# It warns that it runs as root; everything else it says is shown.
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors (status $lintian_status)"

# --- Install -----------------------------------------------------------------

installed_by_us=1
run_dpkg "$work/install.log" -i "$deb" || {
  cat "$work/install.log" >&2
  fail "dpkg -i $deb"
}
expect_eq "status after dpkg -i" "install ok installed" "$(dpkg-query -W -f='${Status}' "$package")"
[ -x "$program" ] || fail "$program is not an executable"
expect_eq "/usr/bin/package_copy resolves to" "$program" "$(readlink -f /usr/bin/package_copy)"
gzip -t /usr/share/man/man1/package_copy.1.gz || fail "the manual page is not gzip"
[ -s /usr/share/doc/$package/copyright ] || fail "no copyright file"

# --- Install the sample with the installed program ---------------------------

download="$work/Downloads"
mkdir -p "$download"
cp -R samples/Sample.app "$download/"
cp samples/custom_partner_content.json "$download/"
# What a download carries that git does not keep.
framework="$download/Sample.app/Contents/Frameworks/SampleKit.framework"
ln -sfn A "$framework/Versions/Current"
ln -sfn Versions/Current/SampleKit "$framework/SampleKit"
ln -sfn Versions/Current/Resources "$framework/Resources"
setfattr -n user.com.apple.quarantine -v "0083;00000000;Browser;" "$download/Sample.app"
setfattr -n user.com.example.note -v "kept on the copy" "$download/Sample.app/Contents/MacOS/Sample"

# One line per entry: type, mode, owner, size, times, link target,
# contents' hash and extended attributes (the tags left out).
snapshot() {
  (cd "$1" && find . -printf '%p %y %m %U:%G %s %T@ %l\n' | sort)
  (cd "$1" && find . -type f -exec sha256sum {} + | sort -k 2)
  (cd "$1" && getfattr -h -R -d -m - . 2>/dev/null) |
    awk '/^# file: / { file = substr($0, 9); next } /=/ { print file, $0 }' |
    grep -v '^\. user\.\(installer-data\|partner-content\)=' || true
}

# run_installed DESTINATION [INSTALLER-DATA]: the installed program through
# its link on PATH; checks the id on standard output and the silent stderr.
run_installed() {
  local out err status=0
  out=$(/usr/bin/package_copy "$download/Sample.app" "$@" 2>"$work/stderr") || status=$?
  err=$(cat "$work/stderr")
  expect_eq "exit status of package_copy $*" 0 "$status"
  [[ "$out" =~ ^[1-9][0-9]*$ ]] || fail "standard output is not a process id: '$out'"
  expect_eq "standard error" "" "$err"
}

destination="$work/Applications/Sample.app"
run_installed "$destination" "sample-installer-data"
[ -z "$(getfattr -h --absolute-names -n user.com.apple.quarantine "$download/Sample.app" 2>/dev/null)" ] ||
  fail "the quarantine mark is still on the source"
diff <(snapshot "$download/Sample.app") <(snapshot "$destination") ||
  fail "the installed bundle differs from the source"
expect_eq "user.installer-data" "sample-installer-data" \
  "$(getfattr -h --absolute-names --only-values -n user.installer-data "$destination")"
expect_eq "user.partner-content" "$(base64 -w 0 samples/custom_partner_content.json)" \
  "$(getfattr -h --absolute-names --only-values -n user.partner-content "$destination")"

# Without a third argument the installer data is the netinstaller_blob of
# the program's own directory.
setfattr -n user.netinstaller_blob -v "blob-of-the-package" "$(dirname "$program")"
second="$work/Elsewhere/Sample.app"
run_installed "$second"
setfattr -x user.netinstaller_blob "$(dirname "$program")"
expect_eq "user.installer-data from the program's directory" "blob-of-the-package" \
  "$(getfattr -h --absolute-names --only-values -n user.installer-data "$second")"

# --- Remove ------------------------------------------------------------------

run_dpkg "$work/purge.log" --purge "$package" || {
  cat "$work/purge.log" >&2
  fail "dpkg --purge $package"
}
installed_by_us=0
status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
case "$status" in
  "" | *" not-installed") ;;
  *) fail "$package is still known to dpkg after the purge: $status" ;;
esac
while read -r path; do
  [ "${path%/}" != "$path" ] && continue
  if [ -e "$path" ] || [ -L "$path" ]; then fail "$path is left after the purge"; fi
done <"$work/contents"
[ ! -e "$(dirname "$program")" ] || fail "$(dirname "$program") is left after the purge"
echo "passed: built, lintian-clean, installed, used and purged"
