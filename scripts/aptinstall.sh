# Sourced by the scripts that install what they need (deps.sh, guideps.sh): Debian packages,
# only those that are missing.

# missing_packages PACKAGE...: sets the array `missing` to those not installed.
missing_packages() {
  missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
}

# apt_install [SUDO-OPTION...] -- PACKAGE...: installs the packages, through sudo with its options
# when not root; the status of apt-get.
apt_install() {
  local options=() sudo_cmd=()
  while [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  shift
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo "${options[@]}")
  fi
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@"
}
