#!/bin/bash
# The replay's picture (examples/health-replay.lua --plot) with file names
# that hold gnuplot's own syntax: backquotes (a command), quotes, a
# backslash, a macro. Each name reaches the picture as the text it is and runs
# nothing; a name with a control character is refused with a message, the
# rows and the summary still printed. Runs in the private mount namespace
# (tests/ns/run-in-ns), as the replay needs root.
#   gnuplot_names.sh SOURCE-DIR LUA
set -u
src=$1
lua=$2
replay=$src/examples/health-replay.lua

name=gnuplot_names
. "$src/tests/watch/common.sh"

day_recording 3 "$work/rec.jsonl"
mkdir "$work/p"
# Each case: the policy's file name, the picture's file name (both in
# $work/p), the exit status, and the replay's stderr. The replay runs in
# $work, where a command that runs leaves the file ran.
while IFS='|' read -r policy picture code message; do
  policy=$(printf '%b' "${policy//WORK/$work}")
  picture=$(printf '%b' "${picture//WORK/$work}")
  rm -f "$work/ran"
  cp "$src/examples/policies/day.json" "$work/p/$policy"
  (cd "$work" && "$lua" "$replay" --from rec.jsonl --policy "p/$policy" --summary --plot "p/$picture") \
    > "$work/out" 2> "$work/err"
  rc=$?
  [ "$rc" = "$code" ] || fail "$policy, $picture: exit $rc, expected $code: $(cat "$work/err")"
  [ ! -e "$work/ran" ] || fail "$policy, $picture: gnuplot ran a command of a name"
  printf '%b' "${message//WORK/$work}" > "$work/expected"
  expect "$policy, $picture: stderr" "$work/expected" "$work/err"
  grep -qxF "$policy: the recording holds no actions" "$work/out" || fail "$policy, $picture: no summary"
  if [ "$code" = 0 ]; then
    [ -s "$work/p/$picture" ] || fail "$policy, $picture: no picture at that very name"
    grep -qF ">$policy threshold<" "$work/p/$picture" || fail "$policy, $picture: no title '$policy threshold'"
  else
    [ ! -e "$work/p/$picture" ] || fail "$policy, $picture: a picture was drawn"
  fi
  rm -f "$work/p/$policy" "$work/p/$picture"
done <<'CASES'
a`touch ran`.json|day.svg|0|
day.json|b`touch ran`.svg|0|
it's.json|it's.svg|0|
q"b\\c.json|q"b\\c.svg|0|
@m$HOME.json|day.svg|0|
line\nbreak.json|day.svg|1|health-replay: no picture: the name "line\\nbreak.json" holds a control character\n
day.json|tab\there.svg|1|health-replay: no picture: the name "p/tab\\there.svg" holds a control character\n
CASES

# A picture's name that starts with "|" (gnuplot's pipe to a command) is a
# file in the working directory; an init file in HOME is not read.
mkdir -p "$work/home"
echo 'system("touch ran")' > "$work/home/.gnuplot"
rm -f "$work/ran"
cp "$src/examples/policies/day.json" "$work/p/day.json"
(cd "$work" && HOME="$work/home" "$lua" "$replay" --from rec.jsonl --policy p/day.json --summary \
  --plot '|touch ran #.svg') > "$work/out" 2> "$work/err"
rc=$?
[ $rc = 0 ] || fail "a picture named |...: exit $rc: $(cat "$work/err")"
[ ! -e "$work/ran" ] || fail "a picture named |... or HOME's .gnuplot ran a command"
[ -s "$work/|touch ran #.svg" ] || fail "a picture named |...: no picture at that very name"

[ $failed = 0 ] && echo "gnuplot_names: names reach the picture as texts and run nothing"
exit $failed
