#!/bin/bash
# The fleet replay: examples/health-replay.lua --fleet over a directory of
# small recordings against two policies (the summary, each host's result
# against its --from replay, shards and their merge, the progress on a
# terminal, a replay without root, bad input), and examples/health-day.lua's
# synthetic fleet, under the plain lua5.2 interpreter in the private mount
# namespace (run by tests/ns/run-in-ns).
#   health_fleet.sh SOURCE-DIR LUA
# LUA_CPATH names the build's fc.so and stand-ins. Exits 77 (skipped) without
# the namespace or libfaketime, unless CI=true.
set -u
src=$1
lua=$2
replay=$src/examples/health-replay.lua
day=$src/examples/health-day.lua

name=health_fleet
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
chmod 755 "$work"

# check SEC LOAD FREE: a recorded check at SEC (12:00:00 + SEC seconds) on a
# host with 4 CPUs, the first load average LOAD and FREE of 1000 kB free.
check() {
  printf '{"sec":%d,"usec":0,"uptime":" 12:00:00 up 3 days,  2:01,  1 user,  load average: %s, 0.50, 0.40\\n","nproc":"4\\n","meminfo":["MemTotal:       1000 kB","MemFree:        %d kB"],"scan":null,"state_in":null,"action":null,"state_out":null}\n' \
    $((1798113600 + $1)) "$2" "$3"
}
# host FILE LOAD/FREE ...: a recording of one check every 20 s.
host() {
  local file=$1 t=0 c
  shift
  : > "$file"
  for c in "$@"; do
    check $t "${c%/*}" "${c#*/}" >> "$file"
    t=$((t + 20))
  done
}

mkdir -p "$work/fleet"
host "$work/fleet/host-001.jsonl" 1.00/500 1.00/500 1.00/500 1.00/500 1.00/500
host "$work/fleet/host-002.jsonl" 3.00/500 3.00/500 1.00/500 1.00/500 1.00/500 1.00/500
host "$work/fleet/host-003.jsonl" 1.00/500 1.00/500 1.00/100 1.00/100 3.00/500 3.00/500 3.00/500
echo 'not a recording' > "$work/fleet/notes.txt"
cat > "$work/policy.json" <<'JSON'
{"SYS_THR_RUNQ": {"value": 2}, "SYS_CONF_MIN_ACT_DURATION": 1, "SYS_THR_FREE_MEM": {"value": 25}}
JSON
sed 's/"value": 2}/"value": 0.8}/' "$work/policy.json" > "$work/strict.json"
policies=(--policy "$work/policy.json" --policy "$work/strict.json")

# 1. The fleet's summary, and the replay's own time on a line of its own.
"$lua" "$replay" --fleet "$work/fleet" "${policies[@]}" --jobs 3 --json "$work/all.json" > "$work/out" 2> "$work/err"
rc=$?
[ $rc = 0 ] || fail "fleet: exit $rc: $(cat "$work/err")"
[ ! -s "$work/err" ] || fail "fleet: stderr: $(cat "$work/err")"
tail -n 1 "$work/out" | grep -qx 'replayed in [0-9]* s on 3 workers, [0-9]* checks a second' \
  || fail "fleet: time line $(tail -n 1 "$work/out")"
head -n -1 "$work/out" > "$work/summary"
cat > "$work/expected" <<'TEXT'
fleet summary of 3 hosts, 18 checks from 2026-12-24 12:00:00 to 2026-12-24 12:02:00 (UTC):
                          policy.json                   strict.json
hosts                     3                             3
checks                    18                            18
hosts entering fail-open  2                             3
fail-open entries         3                             6
time in fail-open         0:02:00                       0:04:00
longest fail-open         0:01:00 host-002              0:01:00 host-001
worst host 1              host-003 0:01:00 (2 entries)  host-003 0:01:40 (2 entries)
worst host 2              host-002 0:01:00 (1 entry)    host-002 0:01:20 (2 entries)
worst host 3                                            host-001 0:01:00 (2 entries)
first breach rqpct        host-002 2026-12-24 12:00:00  host-001 2026-12-24 12:00:00
first breach frepct       host-003 2026-12-24 12:00:40  host-003 2026-12-24 12:01:00
first breach delta_t      none                          none
TEXT
expect "fleet summary" "$work/expected" "$work/summary"

# 2. Each host's result is its --from replay's, in the order of the hosts
#    sorted by name and then of the policies.
: > "$work/each.json"
for h in host-001 host-002 host-003; do
  "$lua" "$replay" --from "$work/fleet/$h.jsonl" "${policies[@]}" --summary --json "$work/$h.json" > /dev/null \
    2> "$work/err" || fail "--from $h: $(cat "$work/err")"
  cat "$work/$h.json" >> "$work/each.json"
done
expect "fleet results are the --from results" "$work/each.json" "$work/all.json"
cat > "$work/expected" <<'TEXT'
{"host":"host-003","policy":"policy.json","checks":7,"fail_open_entries":2,"fail_open_seconds":60,"longest_fail_open_seconds":60,"first_check":1798113600,"last_check":1798113720,"first_breach":{"rqpct":{"line":6,"sec":1798113700,"usec":0},"frepct":{"line":3,"sec":1798113640,"usec":0},"delta_t":null}}
TEXT
grep '"host":"host-003","policy":"policy.json"' "$work/all.json" > "$work/line"
expect "a result line" "$work/expected" "$work/line"

# 3. Shards, run by GNU parallel as the README shows and merged in any
#    order, give the summary of one run.
parallel --version 2> /dev/null | grep -q '^GNU parallel' || fail "GNU parallel is not installed (tools/setup)"
parallel -j 2 --halt now,fail=1 "$lua" "$replay" --fleet "$work/fleet" "${policies[@]}" --shard {}/2 \
  --json "$work/shard{}.json" ::: 1 2 > /dev/null 2> "$work/err" || fail "shards: $(cat "$work/err")"
[ "$(grep -o '"host":"[^"]*","policy":"policy.json"' "$work/shard1.json" | cut -d'"' -f4 | tr '\n' ' ')" \
  = "host-001 host-003 " ] || fail "shard 1/2 holds $(cut -c1-20 "$work/shard1.json")"
"$lua" "$replay" --merge "$work/shard2.json" "$work/shard1.json" > "$work/merged" 2> "$work/err"
rc=$?
[ $rc = 0 ] || fail "merge: exit $rc: $(cat "$work/err")"
expect "merged shards" "$work/summary" "$work/merged"

# 4. On a terminal, the progress on stderr.
script -qec "'$lua' '$replay' --fleet '$work/fleet' --policy '$work/policy.json' --jobs 1 > /dev/null" /dev/null \
  > "$work/tty" < /dev/null
grep -q 'health-replay: 3/3 hosts, [0-9]* checks a second, 0:00:00 left' "$work/tty" \
  || fail "progress: $(tr '\r' '\n' < "$work/tty" | tail -n 2)"

# 5. Without root, in an unprivileged user namespace: the same summary.
mkdir -m 777 "$work/nobody"
setpriv --reuid=65534 --regid=65534 --clear-groups "$lua" "$replay" --fleet "$work/fleet" "${policies[@]}" \
  --json "$work/nobody/all.json" > "$work/out" 2> "$work/err"
rc=$?
[ $rc = 0 ] || fail "not root: exit $rc: $(cat "$work/err")"
[ ! -s "$work/err" ] || fail "not root: stderr: $(cat "$work/err")"
head -n -1 "$work/out" > "$work/summary.nobody"
expect "summary without root" "$work/summary" "$work/summary.nobody"
expect "results without root" "$work/all.json" "$work/nobody/all.json"

# 6. Bad input: the message of one host's replay, naming the host's file and
#    line, with its exit code; --skip-bad per host.
mkdir -p "$work/empty" "$work/bad" "$work/gone"
cp "$work/fleet/host-001.jsonl" "$work/fleet/host-003.jsonl" "$work/bad/"
{ head -n 1 "$work/fleet/host-002.jsonl"; echo '{"sec": 1'; tail -n +2 "$work/fleet/host-002.jsonl"; } \
  > "$work/bad/host-002.jsonl"
cp "$work/fleet/host-001.jsonl" "$work/gone/"
ln -s "$work/none.jsonl" "$work/gone/host-002.jsonl"
printf '{"host":"h"}\n' > "$work/result.bad"
head -n 1 "$work/shard1.json" | sed 's/"checks":[0-9]*/"checks":1e999/' > "$work/result.huge"
while IFS='|' read -r args code message; do
  args=${args//WORK/$work}
  # shellcheck disable=SC2086
  "$lua" "$replay" $args > "$work/out" 2> "$work/err"
  rc=$?
  [ "$rc" = "$code" ] || fail "$args: exit $rc, expected $code"
  message=${message//WORK/$work}
  printf '%b' "$message" > "$work/expected"
  expect "$args: stderr" "$work/expected" "$work/err"
  if [ "$code" = 0 ]; then
    grep -q '^checks  *18  *18$' "$work/out" || fail "$args: $(cat "$work/out")"
  else
    [ ! -s "$work/out" ] || fail "$args: printed $(cat "$work/out")"
  fi
done <<'CASES'
--fleet WORK/empty --policy WORK/policy.json|1|health-replay: WORK/empty: no recording (no file *.jsonl)\n
--fleet WORK/missing --policy WORK/policy.json|1|health-replay: cannot read the fleet directory WORK/missing: No such file or directory\n
--fleet WORK/gone --policy WORK/policy.json|1|health-replay: cannot read the recording: WORK/gone/host-002.jsonl: No such file or directory\n
--fleet WORK/bad --policy WORK/policy.json --policy WORK/strict.json|1|health-replay: WORK/bad/host-002.jsonl:2: not JSON (',' or '}' expected at byte 10)\nhealth-replay: stopped at the first bad line (--skip-bad skips such lines)\n
--fleet WORK/bad --policy WORK/policy.json --policy WORK/strict.json --skip-bad|0|health-replay: WORK/bad/host-002.jsonl:2: not JSON (',' or '}' expected at byte 10)\nhealth-replay: skipped 1 bad line of WORK/bad/host-002.jsonl\n
--merge WORK/result.bad|1|health-replay: WORK/result.bad:1: no member "policy"\n
--merge WORK/shard1.json WORK/shard1.json|1|health-replay: WORK/shard1.json:1: host-001 against policy.json is also at WORK/shard1.json:1\n
--merge WORK/result.huge|1|health-replay: WORK/result.huge:1: a member has the wrong type\n
--merge WORK/nothing.json|1|health-replay: cannot read the results: WORK/nothing.json: No such file or directory\n
CASES

# A host's name from a result is shown with its control characters written out.
sed 's/"host":"host-001"/"host":"\\u001b]0;x\\u0007"/' "$work/shard1.json" > "$work/result.esc"
"$lua" "$replay" --merge "$work/result.esc" > "$work/out" 2> "$work/err" || fail "merge of an escaped host: $(cat "$work/err")"
! grep -q $'\x1b' "$work/out" || fail "merge: a host's escape sequence reached the terminal"
grep -qF '\x1b]0;x\x07' "$work/out" || fail "merge: the escaped host is not shown: $(cat "$work/out")"

# 7. The synthetic fleet: the same seed gives the same fleet, another seed
#    another; each host a day of its own; without --hosts one day, as before.
for run in a b; do
  "$lua" "$day" --hosts 4 --seed 7 --checks 30 --out "$work/day-$run" || fail "health-day $run"
done
"$lua" "$day" --hosts 4 --seed 8 --checks 30 --out "$work/day-c" || fail "health-day c"
[ "$(ls "$work/day-a" | tr '\n' ' ')" = "host-001.jsonl host-002.jsonl host-003.jsonl host-004.jsonl " ] \
  || fail "health-day files: $(ls "$work/day-a")"
diff -r "$work/day-a" "$work/day-b" > /dev/null || fail "health-day: seed 7 twice gave two fleets"
"$lua" "$day" --hosts 2 --checks 3 --out "$work/day-1" && "$lua" "$day" --hosts 2 --checks 3 --seed 1 --out "$work/day-2" \
  && diff -r "$work/day-1" "$work/day-2" > /dev/null || fail "health-day: the default seed is not 1"
diff -q "$work/day-a/host-001.jsonl" "$work/day-c/host-001.jsonl" > /dev/null && fail "health-day: seeds 7 and 8 alike"
[ "$(cat "$work"/day-a/*.jsonl | grep -o '"nproc":"[0-9]*' | sort -u | wc -l)" -ge 2 ] \
  || fail "health-day: the hosts have one CPU count"
[ "$(head -n 1 -q "$work"/day-a/*.jsonl | sort -u | wc -l)" = 4 ] || fail "health-day: hosts alike"
"$lua" "$day" --checks 2 > "$work/one"
cat > "$work/expected" <<'TEXT'
{"sec":1798070400,"usec":201433,"uptime":" 00:00:00 up 3 days,  2:03,  1 user,  load average: 0.59, 0.60, 0.60\n","nproc":"4\n","meminfo":["MemTotal:       16318428 kB","MemFree:        6875159 kB"],"scan":{"port":443,"outbound":0,"result":0,"counter_ct":10,"entry_ct":1,"counters":[1403,2000,3352,4003,5000,6000,30085450,14900279,9000,10000]},"state_in":null,"action":null,"state_out":null}
{"sec":1798070410,"usec":203828,"uptime":" 00:00:10 up 3 days,  2:03,  1 user,  load average: 0.58, 0.59, 0.60\n","nproc":"4\n","meminfo":["MemTotal:       16318428 kB","MemFree:        6856896 kB"],"scan":{"port":443,"outbound":0,"result":0,"counter_ct":10,"entry_ct":1,"counters":[1801,2000,3702,4006,5000,6000,59873366,29678206,9000,10000]},"state_in":null,"action":null,"state_out":null}
TEXT
expect "one day" "$work/expected" "$work/one"
# A synthetic host replays as its --from replay does.
"$lua" "$replay" --fleet "$work/day-a" --policy "$src/examples/policies/day.json" --jobs 2 --json "$work/day.json" \
  > /dev/null 2> "$work/err" || fail "synthetic fleet: $(cat "$work/err")"
"$lua" "$replay" --from "$work/day-a/host-002.jsonl" --policy "$src/examples/policies/day.json" --summary \
  --json "$work/day2.json" > /dev/null 2> "$work/err" || fail "synthetic host: $(cat "$work/err")"
grep '"host":"host-002"' "$work/day.json" > "$work/line"
expect "synthetic host" "$work/day2.json" "$work/line"

[ $failed = 0 ] && echo "health_fleet: summary, results, shards and merge, progress, no root, bad input and the synthetic fleet as expected"
exit $failed
