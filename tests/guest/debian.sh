# Sourced by the scripts that take Debian's packages into the guest without
# installing them on this machine: where they are kept, and how apt is asked.

home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
cache=${DAROZO32_GUEST_CACHE:-${XDG_CACHE_HOME:-$home/.cache}/darozo32/guest}

# Prints what a query of apt's lists answers. A fresh machine has empty
# lists: then root updates them once and asks again, unless only_cached is 1.
apt_answer() {
  local answer
  answer=$("$@" 2>/dev/null || true)
  if [ -z "$answer" ] && [ "$(id -u)" -eq 0 ] && [ "${only_cached:-0}" != 1 ]; then
    apt-get update -qq && answer=$("$@" 2>/dev/null || true)
  fi
  echo "$answer"
}

# apt-get download PACKAGE into DIRECTORY, quiet unless it fails.
download() {
  local output
  if ! output=$(cd "$2" && apt-get download -q "$1" 2>&1); then
    echo "$output" >&2
    return 1
  fi
}
