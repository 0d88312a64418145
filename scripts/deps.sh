# Sourced by the project's scripts: makes sure the Debian packages a step
# needs are installed. As root it installs what is missing; otherwise it
# prints the exact apt-get line and stops the calling script.
#
#   ensure_packages libplist-dev pkg-config ...

ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing Debian packages: ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2 || {
      DEBIAN_FRONTEND=noninteractive apt-get update >&2 &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
    } || { echo "error: could not install ${missing[*]}" >&2; exit 1; }
  else
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

# What building the tool needs.
BUILD_PACKAGES=(g++ cmake pkg-config libplist-dev libattr1-dev)
# What the tests need besides: GoogleTest, the acl and attr tools with
# which they set up and inspect metadata, the file-system tools that make
# scratch ext4 and XFS images, and python3 and strace for the benchmark
# smoke test; what the package test builds and checks the Debian package
# with (dpkg-shlibdeps computes its dependencies); and libfuse3 with its
# tools for the crash tests' recorded block device.
TEST_PACKAGES=(libgtest-dev acl attr e2fsprogs xfsprogs util-linux python3 strace
  dpkg-dev file lintian libfuse3-dev fuse3)
