#!/usr/bin/env bash
# Builds package_copy and installs the sample bundle end to end:
#   ./scripts/install-sample.sh [DESTINATION-DIRECTORY]
# The bundle is staged as a download would leave it (framework version
# links, extended attributes and the quarantine mark, which git can't
# keep), installed into DESTINATION-DIRECTORY/Applications (default: a fresh
# temporary directory), and what landed is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" attr
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# A build directory of its own, so the test presets' settings stay as they are.
cmake -S . -B build/sample -DCMAKE_BUILD_TYPE=Release -DPACKAGE_COPY_TESTS=OFF \
  -DPACKAGE_COPY_BENCH=OFF >/dev/null
cmake --build build/sample --target package_copy >/dev/null
tool="$PWD/build/sample/package_copy"

work="${1:-$(mktemp -d /tmp/package_copy-sample.XXXXXX)}"
mkdir -p "$work"
download="$work/Downloads"
rm -rf "$download"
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

destination="$work/Applications/Sample.app"
status=0
pid=$("$tool" "$download/Sample.app" "$destination" "sample-installer-data") || status=$?
echo "package_copy (pid $pid) exited with status $status"
echo
echo "Installed files:"
(cd "$work/Applications" && find Sample.app | sort | while read -r entry; do
  if [ -L "$entry" ]; then echo "  $entry -> $(readlink "$entry")"; else echo "  $entry"; fi
done)
echo
echo "Extended attributes:"
getfattr -h -R -d -m '^user\.' "$destination" 2>/dev/null | sed -e "s|^# file: /\?${work#/}/Applications/|# file: |" -e 's/^/  /'
exit "$status"
