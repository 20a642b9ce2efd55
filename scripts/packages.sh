# Sourced by the setup scripts: which Debian packages are missing, and installing them.

# Sets the array `missing` to those of the named packages that are not installed.
find_missing_packages() {
  missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
}

# Installs the named packages without questions, through sudo unless run as root.
install_packages() {
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  # sudo drops the caller's environment, so the front end is set on the far side of it.
  # A second setup running at the same time waits for dpkg's lock instead of failing.
  local wait=(-o DPkg::Lock::Timeout=600)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${wait[@]}" update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${wait[@]}" install -y -qq --no-install-recommends "$@"
}
