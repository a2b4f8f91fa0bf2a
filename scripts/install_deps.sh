#!/usr/bin/env bash
# usage: bash scripts/install_deps.sh [LIST...]
#
# Installs, as root, the Debian packages listed in scripts/packages/*.txt that are not installed yet.
#
# With LIST names (base, tools, ...: scripts/packages/LIST.txt) only those lists, and their .pre
# hooks; without, every list.
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  # The usage is the comment above, printed without running anything else.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
packages=$root/scripts/packages

lists=()
if [[ $# -eq 0 ]]; then
  lists=("$packages"/*.txt)
else
  for name in "$@"; do
    if [[ ! -f $packages/$name.txt ]]; then
      echo "install_deps: no package list $packages/$name.txt" >&2
      exit 2
    fi
    lists+=("$packages/$name.txt")
  done
fi

wanted=()
for list in "${lists[@]}"; do
  while read -r package _; do
    [[ -z "$package" || "$package" == \#* ]] && continue
    wanted+=("$package")
  done < "$list"
done

missing=()
native=$(dpkg --print-architecture)
for package in "${wanted[@]}"; do
  # One line per installed architecture; a name without ":arch" means the native one (or all).
  want="install ok installed"
  [[ "$package" == *:* ]] || want="$want ($native|all)"
  dpkg-query -W -f='${Status} ${Architecture}\n' "$package" 2>/dev/null | grep -Eq "^$want" ||
    missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run as root to install them (apt-get install -y ...)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
# A list's hook may add architectures (for example arm64) before the package lists are read.
for list in "${lists[@]}"; do
  hook=${list%.txt}.pre
  if [[ -e "$hook" ]]; then bash "$hook"; fi
done
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
