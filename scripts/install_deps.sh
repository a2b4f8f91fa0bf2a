#!/usr/bin/env bash
# Installs, as root, the Debian packages listed in scripts/packages/*.txt that are not installed yet.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

wanted=()
for list in "$root"/scripts/packages/*.txt; do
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
# Stages may add architectures (for example arm64) before the package lists are read.
for hook in "$root"/scripts/packages/*.pre; do
  [[ -e "$hook" ]] && bash "$hook"
done
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
