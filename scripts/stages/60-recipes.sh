#!/usr/bin/env bash
# usage: bash scripts/stages/60-recipes.sh      (scripts/test.sh runs it)
#
# Every command block of README.md and docs/*.md, as written. The blocks are read from the files
# themselves (60-recipes.awk), so a block added later is covered too; each is one of:
# - a shell block (```sh, bash, shell or console): run as written, in document order, from the
#   root of a fresh copy of the checkout (one copy per file), each block in a bash of its own that
#   stops at the first failing command;
# - a file (```LANGUAGE PATH, e.g. ```c ~/app/app.c): written there when reached, for the blocks
#   after it;
# - marked <!-- example: why --> on the line before its fence (it cannot run here, or should not):
#   its syntax is checked with bash -n, <placeholders> taken as words;
# - marked <!-- run by FILE -->: FILE (a stage, or another script of the checkout) runs it, and
#   the check is that FILE holds each of its commands whole, with no further arguments;
# - a transcript (a shell block whose first line begins with "$ "): its commands' syntax is
#   checked, the output shown with them is not compared;
# - anything else (output, diagrams, code): left alone, unless its first word is a command, which
#   fails as an unmarked command block.
# Each failure names the file and line of its block.
#
# The runs use a HOME of their own (~ in a block is there), a private mount namespace whose /opt
# and /data are empty tmpfs folders (an install into /opt/zvt or the JVM tests' /data/zvt reach no
# real folder), and ZVT_JOBS jobs for "$(nproc)" and for Ninja. The logs stay in build-recipes/.
# Running needs root (the namespace, /opt); without it, or with ZVT_RECIPES_RUN=0 (a quick check
# of the docs alone), the blocks are classified and checked but not run, and the stage says so.
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  # The usage is the comment above, printed without running anything else.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
set -euo pipefail
root=${ZVT_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
jobs=${ZVT_JOBS:-$(nproc)}
logs=$root/build-recipes

# What the blocks build and run: the g++ build's packages, the demo's and the AArch64 ones.
bash "$root/scripts/install_deps.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/zvt-recipes-XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$logs"
mkdir -p "$logs"
problems=0
problem() {  # file, line, message
  echo "$1:$2: $3" >&2
  problems=$((problems + 1))
}

# --- the blocks and what each is ---

shell_language() { [[ $1 == sh || $1 == bash || $1 == shell || $1 == console ]]; }
# A block's commands, one a line: continued lines joined, comments and blank lines dropped,
# spaces squeezed.
commands_of() {  # block file
  awk '{ line = $0
         if (sub(/\\$/, "", line)) { held = held line " "; next }
         line = held line; held = ""
         # A comment that holds no quote: from a "#" after a space to the end.
         sub(/(^|[ \t]+)#[^"'"'"']*$/, "", line)
         gsub(/[ \t]+/, " ", line); sub(/^ /, "", line); sub(/ $/, "", line)
         if (line != "") print line }' "$1"
}
# The lines of a script in the same form, for the search for a block's commands in it.
script_lines() {  # file
  awk '{ line = $0
         if (sub(/\\$/, "", line)) { held = held line " "; next }
         line = held line; held = ""
         if (line ~ /^[ \t]*#/) next
         gsub(/[ \t]+/, " ", line)
         print line }' "$1"
}
# Whether a line holds the command whole: after a start, a space or an operator, and followed by
# nothing, a space and an operator or redirection, or a closing parenthesis.
holds_command() {  # command, lines
  awk -v command="$1" '
    { rest = $0; offset = 0
      while ((at = index(rest, command)) > 0) {
        before = at + offset > 1 ? substr($0, at + offset - 1, 1) : ""
        after = substr($0, at + offset + length(command))
        if ((before == "" || before ~ /[ (;&|`]/) &&
            (after == "" || after ~ /^ ?([)|&;<>#]|[0-9]>)/ || after ~ /^ +$/)) { found = 1; exit }
        offset += at; rest = substr(rest, at + 1)
      } }
    END { exit found ? 0 : 1 }' <<<"$2"
}
# A word of the first line that names a program: what makes an unmarked block a command block.
looks_like_commands() {  # block file
  local first word
  first=$(grep -m 1 -v '^[[:space:]]*$' "$1" || true)
  word=${first%%[[:space:]]*}
  [[ $word == sudo ]] && { first=${first#sudo }; word=${first%%[[:space:]]*}; }
  [[ -n $word && $word != *:* ]] || return 1
  [[ $word == ./* || $word == scripts/* || $word == build*/* || $word == zvt* ]] && return 0
  command -v -- "$word" >/dev/null 2>&1
}
syntax_ok() {  # block file, what to show when it is not
  # <placeholders> of the docs ("<the sensor service>") as words.
  sed 's/<[A-Za-z][^<>]*>/PLACEHOLDER/g' "$1" >"$work/syntax.sh"
  bash -n "$work/syntax.sh" 2>"$work/syntax.out" && return 0
  sed "s|^$work/syntax.sh: |the block's |" "$work/syntax.out" >"$work/syntax.err"
  return 1
}

docs=("$root/README.md" "$root"/docs/*.md)
declare -A runnable_count=()
plan=$work/plan  # file<TAB>line<TAB>run|write<TAB>block file<TAB>path
: >"$plan"
counts_run=0 counts_example=0 counts_run_by=0 counts_transcript=0 counts_file=0
for doc in "${docs[@]}"; do
  name=${doc#"$root"/}
  blocks=$work/blocks/${name//\//_}
  mkdir -p "$blocks"
  while IFS=$'\037' read -r line kind language path marker; do
    block=$blocks/$line.block
    if [[ $kind == unclosed ]]; then
      problem "$name" "$line" "a fenced block is not closed"
      continue
    fi
    case $marker in
      example | example:*)
        if shell_language "$language" && grep -q '^\$ ' "$block"; then
          sed -n 's/^\$ //p' "$block" >"$block.commands"
          block=$block.commands
        fi
        syntax_ok "$block" ||
          problem "$name" "$line" "an example block that bash cannot parse: $(cat "$work/syntax.err")"
        counts_example=$((counts_example + 1))
        continue ;;
      "run by "*)
        runner=${marker#run by }
        if [[ ! -f $root/$runner ]]; then
          problem "$name" "$line" "marked as run by $runner, which is not in the checkout"
          continue
        fi
        lines=$(script_lines "$root/$runner")
        while IFS= read -r command; do
          holds_command "$command" "$lines" ||
            problem "$name" "$line" "marked as run by $runner, which does not run: $command"
        done < <(commands_of "$block")
        counts_run_by=$((counts_run_by + 1))
        continue ;;
      "") ;;
      *)
        problem "$name" "$line" "an unknown marker '<!-- $marker -->' (example: WHY, or run by FILE)"
        continue ;;
    esac
    if [[ -n $path ]]; then
      printf '%s\t%s\twrite\t%s\t%s\n' "$name" "$line" "$block" "$path" >>"$plan"
      counts_file=$((counts_file + 1))
    elif shell_language "$language"; then
      if [[ $(grep -m 1 -v '^[[:space:]]*$' "$block" || true) == '$ '* ]]; then
        # A transcript: the commands after "$ ", the rest their output.
        sed -n 's/^\$ //p' "$block" >"$block.commands"
        syntax_ok "$block.commands" ||
          problem "$name" "$line" "a transcript whose commands bash cannot parse: $(cat "$work/syntax.err")"
        counts_transcript=$((counts_transcript + 1))
      else
        syntax_ok "$block" ||
          problem "$name" "$line" "a command block that bash cannot parse: $(cat "$work/syntax.err")"
        printf '%s\t%s\trun\t%s\t\n' "$name" "$line" "$block" >>"$plan"
        runnable_count[$name]=$(( ${runnable_count[$name]:-0} + 1 ))
        counts_run=$((counts_run + 1))
      fi
    elif looks_like_commands "$block"; then
      problem "$name" "$line" "commands in a block that is neither a shell block nor marked: fence it as \`\`\`sh to run it, or mark it <!-- example: WHY --> or <!-- run by FILE -->"
    fi
  done < <(awk -v out="$blocks" -f "$root/scripts/stages/60-recipes.awk" "$doc")
done
echo "recipes: $counts_run blocks to run, $counts_file files to write, $counts_run_by run by other" \
     "scripts (checked), $counts_example examples and $counts_transcript transcripts (syntax checked)"

# --- running them ---

if [[ $(id -u) -ne 0 ]]; then
  echo "recipes: the blocks are not run: that needs root (a mount namespace, /opt/zvt)"
elif [[ ${ZVT_RECIPES_RUN:-1} == 0 ]]; then
  echo "recipes: the blocks are not run (ZVT_RECIPES_RUN=0)"
elif [[ $counts_run -gt 0 ]]; then
  # A copy of the checkout as a new user has it: its files, none of its build folders.
  copy_checkout() {  # destination
    mkdir -p "$1"
    if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
      (cd "$root" && git ls-files -z --cached --others --exclude-standard |
         while IFS= read -r -d '' file; do [[ -e $file ]] && printf '%s\0' "$file"; done |
         tar --null -T - -cf -) | tar -C "$1" -xf -
    else
      (cd "$root" && tar --exclude='./build*' -cf - .) | tar -C "$1" -xf -
    fi
  }
  mkdir -p "$work/bin"
  printf '#!/bin/sh\necho %s\n' "$jobs" >"$work/bin/nproc"
  chmod +x "$work/bin/nproc"

  # Runs the plan of one file inside the namespace: writes its files, runs its blocks in order,
  # stops at the first that fails. Prints "failed LINE STATUS" for that one.
  cat >"$work/run-file.sh" <<'RUNNER'
set -uo pipefail
plan=$1 copy=$2 home=$3 logs=$4
# Empty /opt and /data of this namespace's own, with what /opt held bound back in.
mkdir -p "$home/.real-opt"
mount --bind /opt "$home/.real-opt"
mount -t tmpfs zvt-recipes-opt /opt
for entry in "$home/.real-opt"/* "$home/.real-opt"/.[!.]*; do
  [[ -e $entry ]] || continue
  target=/opt/${entry##*/}
  if [[ -d $entry ]]; then mkdir -p "$target"; else : >"$target"; fi
  mount --bind "$entry" "$target"
done
mount -t tmpfs zvt-recipes-data /data 2>/dev/null ||
  { mkdir -p /data && mount -t tmpfs zvt-recipes-data /data; }
while IFS=$'\t' read -r name line action block path; do
  case $action in
    write)
      path=${path/#\~/$home}
      [[ $path == /* ]] || path=$copy/$path
      mkdir -p "$(dirname "$path")"
      cp "$block" "$path" ;;
    run)
      log=$logs/${name//\//_}-$line.log
      (cd "$copy" && exec bash -e -o pipefail "$block") >"$log" 2>&1 </dev/null
      status=$?
      if [[ $status -ne 0 ]]; then
        echo "failed $line $status"
        exit 0
      fi
      echo "ran $line" ;;
  esac
done <"$plan"
RUNNER

  for doc in "${docs[@]}"; do
    name=${doc#"$root"/}
    [[ -n ${runnable_count[$name]:-} ]] || continue
    start=$SECONDS
    here=$work/run/${name//\//_}
    copy=$here/zentrovia
    mkdir -p "$here/home"
    copy_checkout "$copy"
    awk -F'\t' -v name="$name" '$1 == name' "$plan" >"$here/plan"
    # The README's install recipe gives no build type: the library it installs is optimised and
    # carries debugging information (checked after its blocks, in the same namespace).
    install_line=$(grep -n -m 1 -F 'cmake --install build --prefix /opt/zvt' "$doc" | cut -d: -f1 || true)
    if [[ $name == README.md && -n $install_line ]]; then
      printf 'readelf --section-headers /opt/zvt/lib/libcom_zentrovia_service.so | grep -q "\\.debug_info"\n' \
        >"$here/installed-check.sh"
      printf 'grep -qx "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo" build/CMakeCache.txt\n' \
        >>"$here/installed-check.sh"
      printf '%s\t%s\trun\t%s\t\n' "$name" "0" "$here/installed-check.sh" >>"$here/plan"
    fi
    echo "== recipes: $name (${runnable_count[$name]} blocks, in $copy)"
    result=$(env HOME="$here/home" PATH="$work/bin:$PATH" CMAKE_BUILD_PARALLEL_LEVEL="$jobs" \
               unshare --mount --propagation private \
               bash "$work/run-file.sh" "$here/plan" "$copy" "$here/home" "$logs")
    while read -r what line status; do
      case $what in
        ran) [[ $line == 0 ]] && echo "  the installed library: RelWithDebInfo, with debugging information" ||
               echo "  $name:$line: ran" ;;
        failed)
          log=$logs/${name//\//_}-$line.log
          if [[ $line == 0 ]]; then
            problem "$name" "$install_line" "the README's install gave a library without debugging information or a build type other than RelWithDebInfo"
          else
            problem "$name" "$line" "the block failed (exit $status); the end of its output (all of it: $log):"
            tail -n 25 "$log" | sed 's/^/    /' >&2
          fi ;;
      esac
    done <<<"$result"
    echo "== recipes: $name: $(( SECONDS - start )) s"
    # The copy and its builds go now; the logs stay.
    rm -rf "$here"
  done
fi

[[ $problems -eq 0 ]] || { echo "recipes: $problems problem(s) above" >&2; exit 1; }
echo "== recipes: every command block as written"
