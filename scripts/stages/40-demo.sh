#!/usr/bin/env bash
# The README's first command end to end: scripts/demo.sh as root, with what it leaves behind
# checked, and the message it gives without root.
set -euo pipefail
root=${ZVT_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
socket=/data/zvt/socket

if [[ $(id -u) -ne 0 ]]; then
    echo "40-demo: skipped: the demo listens on $socket, which needs root"
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "40-demo: FAILED: $*" >&2
    exit 1
}

# Without root it stops at once with its reason, before it installs or builds anything.
mkdir -p "$work/plain/scripts"
cp "$root/scripts/demo.sh" "$work/plain/scripts/"
chmod -R a+rX "$work"
set +e
setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
    bash "$work/plain/scripts/demo.sh" >"$work/plain.out" 2>"$work/plain.err"
status=$?
set -e
[[ $status -eq 1 ]] || fail "without root the demo exited with $status, not 1"
grep -q "^demo: this needs root\.$" "$work/plain.err" || fail "no reason given without root"
grep -q "$socket" "$work/plain.err" || fail "the reason does not name $socket"
[[ ! -s $work/plain.out ]] || fail "without root the demo printed: $(cat "$work/plain.out")"

out=$work/output
ZVT_DEMO_OUT=$out bash "$root/scripts/demo.sh" | tee "$work/demo.log"

grep -Eq '^demo: ([0-9]+) of \1 steps passed$' "$work/demo.log" || fail "not every step passed"
[[ $(tail -n 1 "$work/demo.log") == "demo: passed" ]] || fail "the demo did not end with its pass"
png_signature=89504e470d0a1a0a
for image in frame-0{0..7}.png contact-sheet.png injected.png; do
    [[ -s $out/$image ]] || fail "$image was not written"
    [[ $(head -c 8 "$out/$image" | od -An -tx1 | tr -d ' \n') == "$png_signature" ]] ||
        fail "$image is not a PNG file"
done
[[ $(tail -n 1 "$out/simulator.log") == "zvt_simulator: stopped; removed $socket" ]] ||
    fail "the simulator did not stop cleanly"
[[ ! -e $socket ]] || fail "$socket was left behind"
echo "40-demo: passed"
