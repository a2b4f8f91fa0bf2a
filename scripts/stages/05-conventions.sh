#!/usr/bin/env bash
# usage: bash scripts/stages/05-conventions.sh      (scripts/test.sh runs it)
#
# What every script and every test keeps to:
# - each script of scripts/ and scripts/stages/ answers --help (and -h): it prints its usage
#   ("usage: ..." first) on standard output, nothing on standard error, exits 0, and runs nothing
#   else: no build, test or package tool, no file made in the checkout or the temporary folder
#   (each such program is replaced by one that records its call);
# - each ctest test of the host suites' folders (build-gcc, which also registers the soak tests,
#   and build-clang-asan when it is configured) has a TIMEOUT of its own, so that a test that
#   hangs fails on its own bound rather than on ctest's default.
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  # The usage is the comment above, printed without running anything else.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
set -euo pipefail
root=${ZVT_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$root/scripts/suites.sh"

bash "$root/scripts/install_deps.sh" base jvm tools bench reliability

work=$(mktemp -d "${TMPDIR:-/tmp}/zvt-conventions-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "conventions: $*" >&2
  failures=$((failures + 1))
}

echo "== conventions: every script answers --help and runs nothing"
shims=$work/shims
mkdir -p "$shims"
for program in bash sh dash cmake ctest ninja make apt-get apt dpkg dpkg-query cc c++ gcc g++ \
               clang clang++ java javac valgrind qemu-aarch64 qemu-aarch64-static stress-ng \
               unshare mount setpriv tar taskset python3 git cp mv rm mkdir mktemp ln chmod \
               install readelf strace docker; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 97\n' "$program" "$work/ran" >"$shims/$program"
  chmod +x "$shims/$program"
done
checkout_before=$(ls -A "$root")
for script in "$root"/scripts/*.sh "$root"/scripts/stages/*.sh; do
  name=${script#"$root"/}
  for option in --help -h; do
    rm -rf "$work/cwd" "$work/tmp" "$work/ran"
    mkdir "$work/cwd" "$work/tmp"
    set +e
    (cd "$work/cwd" && env -u ZVT_ROOT PATH="$shims:$PATH" TMPDIR="$work/tmp" \
       "$BASH" "$script" "$option" >"$work/out" 2>"$work/err")
    status=$?
    set -e
    problems=()
    [[ $status -eq 0 ]] || problems+=("exits $status")
    head -n 1 "$work/out" | grep -q '^usage: ' || problems+=("prints no 'usage: ...' first")
    [[ ! -s $work/err ]] || problems+=("writes to standard error: $(head -n 3 "$work/err")")
    [[ ! -e $work/ran ]] || problems+=("runs $(tr '\n' ';' <"$work/ran")")
    [[ -z $(find "$work/cwd" "$work/tmp" -mindepth 1) ]] || problems+=("makes files")
    if [[ ${#problems[@]} -gt 0 ]]; then
      fail "$name $option: $(IFS=';'; echo "${problems[*]}")"
    fi
  done
  echo "  $name: $(head -n 1 "$work/out")"
done
[[ $(ls -A "$root") == "$checkout_before" ]] || fail "a script's --help made files in $root"

echo "== conventions: every ctest test has a bound of its own"
suite_configure gcc
folders=("$root/$suite_gcc_dir")
[[ -f $root/$suite_asan_dir/CMakeCache.txt ]] && folders+=("$root/$suite_asan_dir")
for folder in "${folders[@]}"; do
  tests=$(ctest --test-dir "$folder" --show-only=json-v1)
  count=$(jq '.tests | length' <<<"$tests")
  [[ $count -gt 0 ]] || fail "no ctest test in $folder"
  unbounded=$(jq -r '.tests[] | select([.properties[]? | select(.name == "TIMEOUT")] | length == 0)
                     | .name' <<<"$tests")
  if [[ -n $unbounded ]]; then
    fail "tests without a TIMEOUT of their own in $folder: $(tr '\n' ' ' <<<"$unbounded")"
  else
    echo "  $folder: $count tests, each with its own TIMEOUT"
  fi
done

[[ $failures -eq 0 ]] || { echo "conventions: $failures failure(s) above" >&2; exit 1; }
echo "== conventions: kept"
