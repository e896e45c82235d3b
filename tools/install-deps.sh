#!/usr/bin/env bash
# The Debian packages each of make's jobs needs: as root, the missing ones are named and
# installed (apt-get update first); otherwise the exact command is printed, status 1.
# Usage: tools/install-deps.sh [--package NAME]... GROUP...
#   GROUP: demo, build, test, lint, fuzz, or ci (test, lint and fuzz: what .ci/run runs)
set -euo pipefail

me=install-deps

# The packages of each group. build is what `make` builds: the programs, odsfs and the tests.
packages_of() {
  case "$1" in
  demo) echo cmake g++ make util-linux ;;
  build) echo cmake g++ make libgtest-dev pkg-config libfuse3-dev fuse3 ;;
  test) echo "$(packages_of build) util-linux groff-base" ;;
  lint) echo "$(packages_of build) clang-tidy cppcheck" ;;
  fuzz) echo cmake g++ make clang ;;
  ci) echo "$(packages_of test) $(packages_of lint) $(packages_of fuzz)" ;;
  *) return 1 ;;
  esac
}

usage() {
  sed -n '4,5p' "$0" | sed 's/^# //' >&2
  exit 2
}

installed() {
  [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" = "ii " ]
}

# The fuzzer runtime of whichever clang is installed, wherever that clang keeps it;
# prints its package when it is missing.
missing_fuzzer_runtime() {
  command -v clang++ >/dev/null 2>&1 || return 0
  local f
  f=$(clang++ -print-file-name="libclang_rt.fuzzer-$(uname -m).a")
  if [ "${f#/}" = "$f" ] || [ ! -e "$f" ]; then
    echo "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
  fi
}

# Installs the packages named, or says how and fails.
install_packages() {
  [ "$#" -gt 0 ] || return 0
  local command="apt-get update && apt-get install -y --no-install-recommends $*"
  if [ "$(id -u)" != 0 ]; then
    echo "$me ($for): Debian packages needed but not installed: $*" >&2
    echo "$me ($for): install them as root, then run this again:" >&2
    echo "    $command" >&2
    exit 1
  fi
  echo "$me ($for): Debian packages needed but not installed: $*"
  echo "$me ($for): installing them as root: $command"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"
}

wanted=()
groups=()
while [ "$#" -gt 0 ]; do
  case "$1" in
  --package)
    [ "$#" -ge 2 ] || usage
    wanted+=("$2")
    shift 2
    ;;
  -*) usage ;;
  *)
    list=$(packages_of "$1") || {
      echo "$me: no group $1" >&2
      usage
    }
    read -r -a more <<<"$list"
    wanted+=("${more[@]}")
    groups+=("$1")
    shift
    ;;
  esac
done
[ "${#wanted[@]}" -gt 0 ] || usage
for=${groups[*]:-packages}

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "$me: not a Debian system: make sure these are installed: $(printf '%s\n' "${wanted[@]}" | sort -u | tr '\n' ' ')" >&2
  exit 0
fi

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  installed "$p" || missing+=("$p")
done
install_packages "${missing[@]}"

# The fuzzer runtime comes with the installed clang's version, known only once clang is there.
if [[ " ${groups[*]} " == *" fuzz "* || " ${groups[*]} " == *" ci "* ]]; then
  runtime=$(missing_fuzzer_runtime)
  [ -z "$runtime" ] || install_packages "$runtime"
fi
