#!/bin/bash
# Recording and replay: examples/health-watch.lua --record under the plain
# lua5.2 interpreter in the private mount namespace (run by tests/ns/run-in-ns,
# with fake uptime and nproc and a fixture meminfo, the clock libfaketime's and
# moved on only by a fake `sleep`), then examples/health-replay.lua over that
# recording, against the recording's policy and a stricter one, and over bad
# recordings.
#   health_replay.sh SOURCE-DIR LUA
# LUA_CPATH names the build's fc.so and stand-ins. Exits 77 (skipped) without
# the namespace or libfaketime, unless CI=true.
set -u
src=$1
lua=$2
view=$src/examples/health-watch.lua
replay=$src/examples/health-replay.lua

name=health_replay
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The host: a load that climbs (one uptime text per check, taken by the fake
# sleep), 4 CPUs, half the memory free.
printf '%s\n' 3.00 1.00 5.00 5.00 1.00 1.00 > "$work/loads"
uptime_text() {
  printf ' 12:00:00 up 3 days,  2:01,  1 user,  load average: %s, 0.50, 0.40\n' "$(sed -n "${1}p" "$work/loads")"
}
uptime_text 1 > "$FC_FAKE_DIR/uptime.out"
echo 4 > "$FC_FAKE_DIR/nproc.out"
printf 'MemTotal:       1000 kB\nMemFree:        500 kB\nMemAvailable:   1 kB\n' > /proc/meminfo

# The clock: frozen at $work/epoch; `sleep N` moves it N seconds on and takes
# the next load.
mkdir -p "$work/bin"
echo 1798113600 > "$work/epoch"   # 2026-12-24 12:00:00 UTC
echo 1 > "$work/step"
date -u -d "@$(cat "$work/epoch")" '+%Y-%m-%d %H:%M:%S' > "$work/faketime"
cat > "$work/bin/sleep" <<FAKE
#!/bin/sh
echo \$((\$(cat "$work/epoch") + \$1)) > "$work/epoch"
date -u -d "@\$(cat "$work/epoch")" '+%Y-%m-%d %H:%M:%S' > "$work/faketime"
step=\$((\$(cat "$work/step") + 1))
echo \$step > "$work/step"
printf ' 12:00:00 up 3 days,  2:01,  1 user,  load average: %s, 0.50, 0.40\n' "\$(sed -n "\${step}p" "$work/loads")" > "$FC_FAKE_DIR/uptime.out"
FAKE
chmod +x "$work/bin/sleep"

# 1. Recording: five checks against a policy with a port (the stand-in
#    driver's counters are recorded as it reported them).
cat > "$work/policy.json" <<'JSON'
{"SYS_THR_RUNQ": {"value": 2}, "SYS_CONF_MIN_ACT_DURATION": 1, "SYS_CONF_CONN_REFUSAL_PORT": 443,
 "SYS_THR_CONN_EST_PER_CPU": {"value": 1}, "SYS_THR_FREE_MEM": {"value": 25}}
JSON
env -u ZQA_QUIET_LOG PATH="$work/bin:$PATH" TZ=UTC LD_PRELOAD="$faketime_lib" FAKETIME_TIMESTAMP_FILE="$work/faketime" \
  FAKETIME_NO_CACHE=1 "$lua" "$view" --policy "$work/policy.json" --interval 20 --count 5 --record "$work/rec.jsonl" \
  > "$work/watch.out" 2> "$work/watch.err"
rc=$?
[ $rc = 0 ] || fail "record: exit $rc: $(cat "$work/watch.err")"
[ ! -s "$work/watch.err" ] || fail "record: stderr: $(cat "$work/watch.err")"
[ "$(wc -l < "$work/rec.jsonl")" = 5 ] || fail "record: $(wc -l < "$work/rec.jsonl") lines"
cat > "$work/expected" <<'TEXT'
{"sec":1798113600,"usec":0,"uptime":" 12:00:00 up 3 days,  2:01,  1 user,  load average: 3.00, 0.50, 0.40\n","nproc":"4\n","meminfo":["MemTotal:       1000 kB","MemFree:        500 kB"],"scan":{"port":443,"outbound":0,"result":0,"counter_ct":10,"entry_ct":1,"counters":[1000,100,800,10,0,0,1048576,524288,0,0]},"state_in":"Deactivated","action":1,"state_out":"Activated"}
{"sec":1798113620,"usec":0,"uptime":" 12:00:00 up 3 days,  2:01,  1 user,  load average: 1.00, 0.50, 0.40\n","nproc":"4\n","meminfo":["MemTotal:       1000 kB","MemFree:        500 kB"],"scan":{"port":443,"outbound":0,"result":0,"counter_ct":10,"entry_ct":1,"counters":[1020,102,816,11,0,0,1114112,557056,0,0]},"state_in":"Activated","action":1,"state_out":"Activated"}
TEXT
head -n 2 "$work/rec.jsonl" > "$work/first"
expect "recorded lines" "$work/expected" "$work/first"
actions=$(grep -o '"action":[0-9]*' "$work/rec.jsonl" | cut -d: -f2 | tr '\n' ' ')
[ "$actions" = "1 1 1 0 0 " ] || fail "recorded actions: $actions"

# 2. Replay against the recording's policy: every action reproduced, and the
#    rows are the watch view's.
"$lua" "$replay" --from "$work/rec.jsonl" --policy "$work/policy.json" > "$work/out" 2> "$work/err"
rc=$?
[ $rc = 0 ] || fail "replay: exit $rc: $(cat "$work/err")"
[ ! -s "$work/err" ] || fail "replay: stderr: $(cat "$work/err")"
sed -n '2,8p' "$work/out" > "$work/rows"
expect "replayed rows are the watch view's" "$work/watch.out" "$work/rows"
grep -qx 'policy.json: reproduces all 5 recorded actions' "$work/out" || fail "replay: $(tail -n 3 "$work/out")"

# 3. Against a stricter policy too: more fail-open entries, side by side.
sed 's/"value": 2}/"value": 0.8}/' "$work/policy.json" > "$work/strict.json"
"$lua" "$replay" --from "$work/rec.jsonl" --policy "$work/policy.json" --policy "$work/strict.json" --summary \
  > "$work/out" 2> "$work/err"
rc=$?
[ $rc = 0 ] || fail "replay of two: exit $rc: $(cat "$work/err")"
sed -i 's/replayed in [0-9]* s/replayed in N s/' "$work/out"
cat > "$work/expected" <<'TEXT'
summary of 5 checks from 2026-12-24 12:00:00 to 2026-12-24 12:01:20 (UTC), replayed in N s:
                      policy.json      strict.json
checks                5                5
fail-open entries     1                2
time in fail-open     0:01:00          0:01:00
longest fail-open     0:01:00          0:01:00
first breach rqpct    line 1 12:00:00  line 1 12:00:00
first breach estab    none             none
first breach frepct   none             none
first breach delta_t  none             none
policy.json: reproduces all 5 recorded actions
strict.json: differs from the recording at line 5 12:01:20: recorded action 0, replayed 1 (over threshold: rqpct)
TEXT
expect "summary of two policies" "$work/expected" "$work/out"

# 4. Bad recordings: a message naming the line, then exit 1, or with
#    --skip-bad the line skipped and counted.
good1=$(sed -n 1p "$work/rec.jsonl")
good2=$(sed -n 2p "$work/rec.jsonl")
: > "$work/bad.empty"
printf '%s\n{"sec": 1\n%s\n' "$good1" "$good2" > "$work/bad.json"
printf '%s\n%s\n' "$good1" "$(sed 's/"nproc":"4\\n",//' <<< "$good2")" > "$work/bad.field"
printf '%s\n%s\n' "$good2" "$good1" > "$work/bad.back"
printf '[1]\n' > "$work/bad.array"
while IFS='|' read -r name skipbad code message; do
  # shellcheck disable=SC2086
  "$lua" "$replay" --from "$work/$name" --policy "$work/policy.json" --summary $skipbad > "$work/out" 2> "$work/err"
  rc=$?
  [ "$rc" = "$code" ] || fail "$name $skipbad: exit $rc, expected $code"
  message=${message//WORK/$work}
  printf '%b' "$message" > "$work/expected"
  if [ "$code" = 0 ]; then
    expect "$name $skipbad: stderr" "$work/expected" "$work/err"
    grep -q '^checks  *2$' "$work/out" || fail "$name $skipbad: $(cat "$work/out")"
  else
    expect "$name $skipbad: stderr" "$work/expected" "$work/err"
    [ ! -s "$work/out" ] || fail "$name $skipbad: printed $(cat "$work/out")"
  fi
done <<'CASES'
bad.empty||1|health-replay: WORK/bad.empty: no check recorded\n
bad.json||1|health-replay: WORK/bad.json:2: not JSON (',' or '}' expected at byte 10)\nhealth-replay: stopped at the first bad line (--skip-bad skips such lines)\n
bad.json|--skip-bad|0|health-replay: WORK/bad.json:2: not JSON (',' or '}' expected at byte 10)\nhealth-replay: skipped 1 bad line of WORK/bad.json\n
bad.field||1|health-replay: WORK/bad.field:2: no member "nproc"\nhealth-replay: stopped at the first bad line (--skip-bad skips such lines)\n
bad.back||1|health-replay: WORK/bad.back:2: the time goes back: 1798113600.000000 after 1798113620.000000 (line 1)\nhealth-replay: stopped at the first bad line (--skip-bad skips such lines)\n
bad.array|--skip-bad|1|health-replay: WORK/bad.array:1: not a JSON object\nhealth-replay: skipped 1 bad line of WORK/bad.array\nhealth-replay: WORK/bad.array: no check recorded\n
CASES

# 5. The picture: a PNG of the size asked for, an SVG naming each metric's
#    panel and each policy, and without gnuplot (or when it fails) a message
#    and exit 1 after the rows and the summary.
"$lua" "$replay" --from "$work/rec.jsonl" --policy "$work/policy.json" --policy "$work/strict.json" --summary \
  --plot "$work/day.png" --plot-size 640x480 > "$work/out" 2> "$work/err"
rc=$?
[ $rc = 0 ] || fail "png: exit $rc: $(cat "$work/err")"
grep -qx "picture: $work/day.png (drawn in [0-9.]* s)" "$work/out" || fail "png: $(tail -n 1 "$work/out")"
# The PNG signature, then the IHDR chunk's width and height (big-endian).
head -c 8 "$work/day.png" | od -An -tx1 | tr -d ' \n' > "$work/sig"
[ "$(cat "$work/sig")" = 89504e470d0a1a0a ] || fail "png: not a PNG ($(cat "$work/sig"))"
dims=$(od -An -tu1 -j16 -N8 "$work/day.png" | tr -s ' ' | sed 's/^ //')
[ "$dims" = "0 0 2 128 0 0 1 224" ] || fail "png: width and height bytes $dims, expected 640x480"
[ "$(stat -c %s "$work/day.png")" -gt 2000 ] || fail "png: only $(stat -c %s "$work/day.png") bytes"

"$lua" "$replay" --from "$work/rec.jsonl" --policy "$work/policy.json" --policy "$work/strict.json" --summary \
  --plot "$work/day.svg" > "$work/out" 2> "$work/err"
rc=$?
[ $rc = 0 ] || fail "svg: exit $rc: $(cat "$work/err")"
for text in "rqpct (run queue)" "estab (estab./s/CPU)" "frepct (free memory %)" "delta_t (seconds)" \
            "policy.json value" "policy.json threshold" "policy.json fail-open" \
            "strict.json value" "strict.json threshold" "strict.json fail-open"; do
  grep -qF ">$text<" "$work/day.svg" || fail "svg: no text '$text'"
done
grep -qF "refusalpct" "$work/day.svg" && fail "svg: a panel for refusalpct, which had no threshold"

gnuplot_path=$(command -v gnuplot)
mount --bind /dev/null "$gnuplot_path" || fail "cannot hide gnuplot"
"$lua" "$replay" --from "$work/rec.jsonl" --policy "$work/policy.json" --plot "$work/none.png" > "$work/out" 2> "$work/err"
rc=$?
umount "$gnuplot_path"
[ $rc = 1 ] || fail "no gnuplot: exit $rc"
echo 'health-replay: no picture: gnuplot is not installed (Debian package gnuplot-nox)' > "$work/expected"
expect "no gnuplot" "$work/expected" "$work/err"
grep -q '^12:01:20  Deactivated -> Deactivated  0 normal filtering' "$work/out" || fail "no gnuplot: no rows"
grep -qx 'policy.json: reproduces all 5 recorded actions' "$work/out" || fail "no gnuplot: no summary"
[ ! -e "$work/none.png" ] || fail "no gnuplot: a picture was written"

"$lua" "$replay" --from "$work/rec.jsonl" --policy "$work/policy.json" --summary --plot "$work/none/x.png" \
  > "$work/out" 2> "$work/err"
rc=$?
[ $rc = 1 ] || fail "gnuplot failing: exit $rc"
grep -q '^health-replay: no picture: gnuplot failed: .*cannot open file' "$work/err" || fail "gnuplot failing: $(cat "$work/err")"
grep -qx 'policy.json: reproduces all 5 recorded actions' "$work/out" || fail "gnuplot failing: no summary"

# 6. Without root the replay runs in an unprivileged user namespace. Where
#    the system refuses one (a stand-in unshare refusing --user), root
#    replays in a mount namespace, saying so, and anyone else is told to run
#    it as root, exit 2.
chmod 755 "$work"
setpriv --reuid=65534 --regid=65534 --clear-groups "$lua" "$replay" --from "$work/rec.jsonl" \
  --policy "$work/policy.json" --summary > "$work/out" 2> "$work/err"
rc=$?
[ $rc = 0 ] || fail "not root: exit $rc: $(cat "$work/err")"
[ ! -s "$work/err" ] || fail "not root: stderr: $(cat "$work/err")"
grep -qx 'policy.json: reproduces all 5 recorded actions' "$work/out" || fail "not root: $(tail -n 1 "$work/out")"

unshare_path=$(command -v unshare)
cp "$unshare_path" "$work/unshare.real"
cat > "$work/unshare" <<FAKE
#!/bin/sh
case " \$* " in *" --user "*) echo "unshare: unshare failed: Operation not permitted" >&2; exit 1 ;; esac
exec "$work/unshare.real" "\$@"
FAKE
chmod 755 "$work/unshare"
mount --bind "$work/unshare" "$unshare_path" || fail "cannot replace unshare"
"$lua" "$replay" --from "$work/rec.jsonl" --policy "$work/policy.json" --summary > "$work/out" 2> "$work/err"
rc=$?
[ $rc = 0 ] || fail "root without user namespaces: exit $rc"
echo 'health-replay: this system refuses an unprivileged user namespace (unshare: unshare failed: Operation not permitted); replaying as root in a private mount namespace' \
  > "$work/expected"
expect "root without user namespaces" "$work/expected" "$work/err"
grep -qx 'policy.json: reproduces all 5 recorded actions' "$work/out" \
  || fail "root without user namespaces: $(tail -n 1 "$work/out")"
setpriv --reuid=65534 --regid=65534 --clear-groups "$lua" "$replay" --from "$work/rec.jsonl" \
  --policy "$work/policy.json" > "$work/out" 2> "$work/err"
rc=$?
umount "$unshare_path"
[ $rc = 2 ] || fail "not root without user namespaces: exit $rc"
echo 'health-replay: the replay runs in an unprivileged user namespace, which this system refuses (unshare: unshare failed: Operation not permitted), or as root in a private mount namespace (unshare -m); run it as root' \
  > "$work/expected"
expect "not root without user namespaces" "$work/expected" "$work/err"

[ $failed = 0 ] && echo "health_replay: recording, replay, summary and bad recordings as expected"
exit $failed
