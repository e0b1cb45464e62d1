# Sourced by the other scripts: installs missing Debian packages.
#
# ensure_packages [--with-recommends] PACKAGE...  installs those that dpkg
# does not report as installed, running "apt-get update" once first; as root
# directly, otherwise through sudo when it is there. A PACKAGE:i386 enables
# that architecture first.

ensure_packages() {
  local recommends=(--no-install-recommends)
  if [ "${1:-}" = --with-recommends ]; then
    recommends=()
    shift
  fi
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi

  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      as_root=(sudo)
    else
      echo "Missing packages: ${missing[*]}; run as root or install sudo." >&2
      return 1
    fi
  fi
  if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${as_root[@]}" dpkg --add-architecture i386
  fi
  echo "Installing: ${missing[*]}" >&2
  "${as_root[@]}" apt-get update >&2
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y "${recommends[@]}" "${missing[@]}" >&2
}
