#!/bin/bash
# The watch view writes no file through a link: --prom writes a temporary
# file of a name that cannot be guessed and renames it over the metrics file,
# and --record appends only to a regular file, in a directory that another
# user owns and where that user has planted links to a root-only file. Runs
# in the private mount namespace (tests/ns/run-in-ns) with the fake commands.
#   tool_links.sh SOURCE-DIR LUA
set -u
src=$1
lua=$2
view=$src/examples/health-watch.lua

name=tool_links
. "$src/tests/watch/common.sh"

echo ' 12:00:00 up 3 days,  2:01,  1 user,  load average: 3.00, 0.50, 0.40' > "$FC_FAKE_DIR/uptime.out"
echo 4 > "$FC_FAKE_DIR/nproc.out"
echo '{"SYS_THR_RUNQ": {"value": 1}}' > "$work/policy.json"

# Each case: the option, the file it names in $work/dir, what the other user
# left there under which name (link: to $work/secret; fifo; dir), the exit
# status and the view's stderr.
while IFS='|' read -r option file kind planted code message; do
  rm -rf "$work/dir"
  mkdir "$work/dir"
  printf 'root only\n' > "$work/secret"
  chmod 600 "$work/secret"
  case $kind in
    link) ln -s "$work/secret" "$work/dir/$planted" ;;
    fifo) mkfifo "$work/dir/$planted" ;;
    dir) mkdir "$work/dir/$planted" ;;
  esac
  chown -R 65534:65534 "$work/dir"
  ls -A "$work/dir" > "$work/before"
  timeout 20 env ZQA_QUIET_LOG=1 "$lua" "$view" --policy "$work/policy.json" --interval 0 --count 1 \
    "$option" "$work/dir/$file" > "$work/out" 2> "$work/err"
  rc=$?
  what="$option with a $kind at $planted"
  [ "$rc" = "$code" ] || fail "$what: exit $rc, expected $code"
  printf '%b' "${message//WORK/$work}" > "$work/expected"
  expect "$what: stderr" "$work/expected" "$work/err"
  [ "$(cat "$work/secret")" = "root only" ] || fail "$what: the root-only file was written: $(cat "$work/secret")"
  if [ "$code" = 0 ]; then
    [ -f "$work/dir/$file" ] && [ ! -L "$work/dir/$file" ] || fail "$what: $file is not a regular file"
    grep -q '^fc_health_action 1$' "$work/dir/$file" || fail "$what: $file holds $(cat "$work/dir/$file")"
    (grep -vx "$file" "$work/before"; echo "$file") | sort > "$work/expected"
    ls -A "$work/dir" | sort > "$work/after"
    expect "$what: the directory after" "$work/expected" "$work/after"
  fi
done <<'CASES'
--prom|fc.prom|link|fc.prom.tmp|0|
--prom|fc.prom|link|fc.prom|0|
--record|rec.jsonl|link|rec.jsonl|1|health-watch: cannot append to the recording: WORK/dir/rec.jsonl is a symbolic link\n
--record|rec.jsonl|fifo|rec.jsonl|1|health-watch: cannot append to the recording: WORK/dir/rec.jsonl is not a regular file\n
--record|rec.jsonl|dir|rec.jsonl|1|health-watch: cannot append to the recording: WORK/dir/rec.jsonl is not a regular file\n
CASES

[ $failed = 0 ] && echo "tool_links: no write through a link, no append to other than a regular file"
exit $failed
