#!/bin/bash
# The replay (examples/health-replay.lua) over recordings made to break it:
# a member named as a Lua keyword, a number beyond a double, a line nested
# deeper than any recording, and recorded texts that hold terminal escape
# sequences. Each is replayed or refused as a bad line by name, and nothing
# the recording holds reaches the terminal as a control character. Runs in the
# private mount namespace (tests/ns/run-in-ns), as the replay needs root.
#   hostile_recordings.sh SOURCE-DIR LUA
set -u
src=$1
lua=$2
replay=$src/examples/health-replay.lua

name=hostile_recordings
. "$src/tests/watch/common.sh"

day_recording 2 "$work/day.jsonl"
good1=$(sed -n 1p "$work/day.jsonl")
good2=$(sed -n 2p "$work/day.jsonl")
scan='"scan":{"port":443,"outbound":0,"result":0,"counter_ct":10,"entry_ct":1,'
deep=$(printf '%*s' 300000 '' | tr ' ' '[')
printf '%s\n%s\n' "$good1" "${good2/$scan/${scan}\"end\":1,}" > "$work/keyword"
printf '%s\n%s\n' "$good1" "${good2/\"action\":null/\"action\":-1e999}" > "$work/huge"
printf '%s\n{"sec":%s\n%s\n' "$good1" "$deep" "$good2" > "$work/deep"
escape='"scan":{"port":443,"outbound":0,"result":-5,"error":"\\u001b]0;owned\\u0007\\u001b[2J"}'
printf '%s\n%s\n' "$good1" "$(sed 's/"scan":{[^}]*}/'"$escape"'/' <<< "$good2")" > "$work/escape"

# Each case: the recording, --skip-bad or not, the exit status, the replay's
# stderr, and a text its rows show.
while IFS='|' read -r file skipbad code message row; do
  # shellcheck disable=SC2086
  "$lua" "$replay" --from "$work/$file" --policy "$src/examples/policies/day.json" $skipbad \
    > "$work/out" 2> "$work/err"
  rc=$?
  [ "$rc" = "$code" ] || fail "$file $skipbad: exit $rc, expected $code"
  printf '%b' "${message//WORK/$work}" > "$work/expected"
  expect "$file $skipbad: stderr" "$work/expected" "$work/err"
  [ -z "$row" ] || grep -qF -- "$row" "$work/out" || fail "$file $skipbad: no row with '$row': $(cat "$work/out")"
  if LC_ALL=C grep -q '[[:cntrl:]]' "$work/out" "$work/err"; then
    fail "$file $skipbad: a control character reached the terminal"
  fi
done <<'CASES'
keyword||0||day.json: the recording holds no actions
huge||1|health-replay: WORK/huge:2: not JSON (number out of range at byte 370)\nhealth-replay: stopped at the first bad line (--skip-bad skips such lines)\n|
deep|--skip-bad|0|health-replay: WORK/deep:2: not JSON (nested deeper than 128 at byte 135)\nhealth-replay: skipped 1 bad line of WORK/deep\n|summary of 2 checks from
escape||0||zqi_get_scan_metrics failed rc= -5, buf{\x1b]0;owned\x07\x1b[2J}
CASES

[ $failed = 0 ] && echo "hostile_recordings: replayed or refused by line, no control character shown"
exit $failed
