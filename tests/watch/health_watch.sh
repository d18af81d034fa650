#!/bin/bash
# The operator's watch view, examples/health-watch.lua, end to end under the
# plain lua5.2 interpreter, in the private mount namespace (run by
# tests/ns/run-in-ns): fake uptime and nproc, a fixture meminfo, fixture
# configuration files and policies. The clock is libfaketime's, frozen and
# moved on only by a fake `sleep` that the view runs between checks, so that
# the minimum active duration passes without waiting.
#   health_watch.sh SOURCE-DIR LUA
# LUA_CPATH names the build's fc.so and stand-ins. Exits 77 (skipped) without
# the namespace or libfaketime, unless CI=true.
set -u
src=$1
lua=$2
view=$src/examples/health-watch.lua

name=health_watch
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The host as the samplers see it.
printf ' 12:00:00 up 3 days,  2:01,  1 user,  load average: 3.00, 0.50, 0.40\n' > "$FC_FAKE_DIR/uptime.out"
echo 4 > "$FC_FAKE_DIR/nproc.out"
printf 'MemTotal:       1000 kB\nMemFree:        500 kB\nMemAvailable:   1 kB\n' > /proc/meminfo

# The clock: frozen at $work/epoch; `sleep N` moves it N seconds on.
mkdir -p "$work/bin"
echo 1798113600 > "$work/epoch"   # 2026-12-24 12:00:00 UTC
clock() { date -u -d "@$(cat "$work/epoch")" '+%Y-%m-%d %H:%M:%S' > "$work/faketime"; }
clock
cat > "$work/bin/sleep" <<FAKE
#!/bin/sh
echo \$((\$(cat "$work/epoch") + \$1)) > "$work/epoch"
date -u -d "@\$(cat "$work/epoch")" '+%Y-%m-%d %H:%M:%S' > "$work/faketime"
FAKE
chmod +x "$work/bin/sleep"

# watch ARGS...: the view under the frozen clock; stdout to $work/out, stderr to $work/err.
# The stand-in agent's echo is left on (no ZQA_QUIET_LOG): the view itself must
# keep stderr quiet.
watch() {
  env -u ZQA_QUIET_LOG PATH="$work/bin:$PATH" TZ=UTC LD_PRELOAD="$faketime_lib" FAKETIME_TIMESTAMP_FILE="$work/faketime" \
    FAKETIME_NO_CACHE=1 "$lua" "$view" "$@" > "$work/out" 2> "$work/err"
}

# 1. A run-queue threshold below the faked load: fail-open at once; held for
#    the minimum duration of 1 minute (not compared meanwhile); then back to
#    normal filtering, the breach still traced; then fail-open again.
cat > "$work/policy.json" <<'JSON'
{"SYS_THR_RUNQ": {"value": 1}, "SYS_CONF_MIN_ACT_DURATION": 1}
JSON
watch --policy "$work/policy.json" --interval 30 --count 4 --prom "$work/fc.prom"
rc=$?
[ $rc = 0 ] || fail "watch: exit $rc: $(cat "$work/err")"
cat > "$work/expected" <<'TEXT'
value(threshold) as the module's status line gives them; * marks a metric the module traced as over (frepct: under) its threshold; - a metric without a threshold (not computed)
time      state in    -> out          action                   rqpct             refusalpct        estab             scanmb            frepct            delta_t            port   reason
12:00:00  Deactivated -> Activated    1 fail-open              3.000(1.000)*     -                 -                 -                 -                 0.000(45.000)      0      over threshold: rqpct
12:00:30  Activated   -> Activated    1 fail-open              3.000(1.000)      -                 -                 -                 -                 30.000(45.000)     0      held: act_dur 30 s < min_dur 60 s
12:01:00  Activated   -> Deactivated  0 normal filtering       3.000(1.000)*     -                 -                 -                 -                 30.000(45.000)     0      min_dur 60 s passed (act_dur 60 s)
12:01:30  Deactivated -> Activated    1 fail-open              3.000(1.000)*     -                 -                 -                 -                 30.000(45.000)     0      over threshold: rqpct
TEXT
expect "watch rows" "$work/expected" "$work/out"
[ ! -s "$work/err" ] || fail "watch: stderr: $(cat "$work/err")"
cat > "$work/expected" <<'TEXT'
# HELP fc_health_action Action code of the last health check.
# TYPE fc_health_action gauge
fc_health_action 1
# HELP fc_health_failopen State after the last health check (1 Activated, 0 Deactivated).
# TYPE fc_health_failopen gauge
fc_health_failopen 1
# HELP fc_health_metric Value of a health metric in the last deciding check (absent: not computed).
# TYPE fc_health_metric gauge
fc_health_metric{metric="rqpct"} 3.000
fc_health_metric{metric="delta_t"} 30.000
# HELP fc_health_threshold Threshold of a health metric (absent: none set).
# TYPE fc_health_threshold gauge
fc_health_threshold{metric="rqpct"} 1.000
fc_health_threshold{metric="delta_t"} 45.000
# HELP fc_health_breach 1 when the module traced the metric as breaching its threshold.
# TYPE fc_health_breach gauge
fc_health_breach{metric="rqpct"} 1
fc_health_breach{metric="delta_t"} 0
# HELP fc_health_monitored_port Port whose connections the check monitors (0: none).
# TYPE fc_health_monitored_port gauge
fc_health_monitored_port 0
TEXT
expect "prom file" "$work/expected" "$work/fc.prom"
[ ! -e "$work/fc.prom.tmp" ] || fail "the temporary prom file was left behind"

# 2. From the configuration file, a free-memory floor above the faked 50 %
#    and a sampler that fails: the failed check keeps the state and says why.
printf 'SYSTEM_MIN_FREE_MEM_PCT=25\nSYSTEM_RUNQ_PCT_THRESHOLD=200\n' > /etc/zq_filter.conf
printf 'MemTotal:       1000 kB\nMemFree:        100 kB\n' > /proc/meminfo
watch --interval 0 --count 1
sed -n 3p "$work/out" > "$work/row1"
printf '12:01:30  Deactivated -> Activated    1 fail-open              3.000(200.000)    -                 -                 -                 10.000(25.000)*   0.000(45.000)      0      over threshold: frepct\n' > "$work/expected"
expect "memory floor from the configuration file" "$work/expected" "$work/row1"
touch "$FC_FAKE_DIR/uptime.missing"
watch --interval 0 --count 1
sed -n 3p "$work/out" > "$work/row1"
printf '12:01:30  Deactivated -> Deactivated  5 host sampler failed    -                 -                 -                 -                 -                 -                  -      could not retrieve command output, failing; failed to collect rqLen, exiting\n' > "$work/expected"
expect "failed sampler" "$work/expected" "$work/row1"
rm -f "$FC_FAKE_DIR/uptime.missing"
printf 'MemTotal:       1000 kB\nMemFree:        500 kB\n' > /proc/meminfo

# 3. --explain on a configuration file with a comment, a key in lower case, a
#    value out of range, a good key, a key with blanks and a key given twice.
cat > /etc/zq_filter.conf <<'CONF'
# thresholds
system_runq_pct_threshold=150
SYSTEM_MIN_FREE_MEM_PCT=40
SYSTEM_RUNQ_PCT_THRESHOLD=150

SYSTEM_MIN_ACT_DURATION = 5
SYSTEM_MAX_ITERATION_INTERVAL=30
SYSTEM_MAX_ITERATION_INTERVAL=50
CONF
watch --explain
rc=$?
[ $rc = 0 ] || fail "explain: exit $rc: $(cat "$work/err")"
[ ! -s "$work/err" ] || fail "explain: stderr: $(cat "$work/err")"
cat > "$work/expected" <<'TEXT'
configuration in force after reading /etc/zq_filter.conf (checked as "Deactivated"):
  key                                file key                                   value        set   range
  SYS_CONF_CONN_REFUSAL_PORT         SYSTEM_CONNECTION_REFUSAL_PORT=            -            no    max 65535
  SYS_CONF_CONN_REFUSAL_OUTBOUND     SYSTEM_CONNECTION_REFUSAL_OUTBOUND=        -            no    max 1
  SYS_CONF_RECOVER_FACTOR            SYSTEM_RECOVERY_FACTOR=                    -            no    max 100
  SYS_CONF_MIN_ACT_DURATION          SYSTEM_MIN_ACT_DURATION=                   -            no    max 60
  SYS_THR_CONN_REFUSAL_PCT           SYSTEM_CONNECTION_REFUSAL_PCT_THRESHOLD=   -            no    max 100
  SYS_THR_RUNQ                       SYSTEM_RUNQ_PCT_THRESHOLD=                 150          yes   max 200
  SYS_THR_CONN_EST_PER_CPU           SYSTEM_CONNECTION_ESTABLISHED_PER_CPU=     -            no    max 10000000
  SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU  SYSTEM_TOTAL_SCAN_MBYTES_PER_CPU=          -            no    max 100000
  SYS_THR_FREE_MEM                   SYSTEM_MIN_FREE_MEM_PCT=                   -            no    max 25
  SYS_THR_MAX_ITERATION_INVL         SYSTEM_MAX_ITERATION_INTERVAL=             50           yes   max 60
  SYS_CONF_UNLOAD_DRIVER             SYSTEM_UNLOAD_DRIVER=                      -            no    max 1

lines of /etc/zq_filter.conf:
  line 1: "# thresholds"
    ignored: no key at the start of the line (the module says nothing of it)
  line 2: "system_runq_pct_threshold=150"
    ignored: no key at the start of the line (the module says nothing of it); the key is written exactly SYSTEM_RUNQ_PCT_THRESHOLD= at the very start
  line 3: "SYSTEM_MIN_FREE_MEM_PCT=40"
    refused, out of range: "value 40.000000 for  SYSTEM_MIN_FREE_MEM_PCT= is out of range, max= 25.000000"
  line 4: "SYSTEM_RUNQ_PCT_THRESHOLD=150"
    read: SYS_THR_RUNQ = 150 (cloud document)
  line 6: "SYSTEM_MIN_ACT_DURATION = 5"
    ignored: no key at the start of the line (the module says nothing of it); the key is written exactly SYSTEM_MIN_ACT_DURATION= at the very start
  line 7: "SYSTEM_MAX_ITERATION_INTERVAL=30"
    read: SYS_THR_MAX_ITERATION_INVL; line 8 sets it again
  line 8: "SYSTEM_MAX_ITERATION_INTERVAL=50"
    read: SYS_THR_MAX_ITERATION_INVL = 50 (cloud document)
  (1 blank line)

cloud document /var/opt/zq_agent/diag/zq_filter_json.log:
{
	"SYS_THR_RUNQ":	{
		"value":	150
	},
	"SYS_THR_MAX_ITERATION_INVL":	{
		"value":	50
	}
}

check: action 0 (normal filtering)
TEXT
expect "explain, configuration file" "$work/expected" "$work/out"

# 4. --explain on policies: members of the wrong form, out of range, unknown,
#    a port threshold without a port; and a policy that is not JSON.
cat > "$work/policy.json" <<'JSON'
{"sys_thr_runq": {"value": 150}, "SYS_CONF_MIN_ACT_DURATION": "10", "SYS_THR_FREE_MEM": 5,
 "SYS_THR_MAX_ITERATION_INVL": {"value": 61}, "SYS_THR_CONN_REFUSAL_PCT": {"value": 10},
 "SYS_THR_RUNQ": {"value": 20}, "SYSTEM_RUNQ_PCT_THRESHOLD": 150}
JSON
watch --policy "$work/policy.json" --explain
sed -n '/^members/,/^$/p' "$work/out" > "$work/members"
cat > "$work/expected" <<'TEXT'
members of the policy WORK/policy.json:
  sys_thr_runq: {...}
    read: SYS_THR_RUNQ = 150.000000
  SYS_CONF_MIN_ACT_DURATION: 10
    read: SYS_CONF_MIN_ACT_DURATION = 0.000000 (a string where a number was expected counts as 0)
  SYS_THR_FREE_MEM: 5
    ignored: a bare number where an object {"value": n} was expected (the module says nothing of it)
  SYS_THR_MAX_ITERATION_INVL: {...}
    refused, out of range: " value out of boundary [SYS_THR_MAX_ITERATION_INVL]"
  SYS_THR_CONN_REFUSAL_PCT: {...}
    read: SYS_THR_CONN_REFUSAL_PCT = 10.000000, then unset: "SysHealth - Conn Refusal enabled but monitoring port not configured"
  SYS_THR_RUNQ: {...}
    ignored: an earlier member of that name (in any case) was read
  SYSTEM_RUNQ_PCT_THRESHOLD: 150
    ignored: not a known key (the module says nothing of it)

TEXT
sed -i "s|WORK|$work|" "$work/expected"
expect "explain, policy members" "$work/expected" "$work/members"
grep -q '^  SYS_THR_CONN_REFUSAL_PCT  *SYSTEM_CONNECTION_REFUSAL_PCT_THRESHOLD=  *10  *no\*  *0 < v <= 100$' "$work/out" ||
  fail "explain, policy: the port threshold is not shown as read and unset: $(cat "$work/out")"
grep -q '^check: action 2 (monitor disabled)$' "$work/out" || fail "explain, policy: not action 2"

printf 'SYS_THR_RUNQ=150\n' > "$work/policy.json"
watch --policy "$work/policy.json" --explain
sed -n '/^members/,/^$/p' "$work/out" > "$work/members"
cat > "$work/expected" <<'TEXT'
members of the policy WORK/policy.json:
  the whole policy was refused, not JSON: "json parsing error [SYS_THR_RUNQ=150
]"
  (the reader counts this as one value read, although none is set, and the check goes on)

TEXT
sed -i "s|WORK|$work|" "$work/expected"
expect "explain, not JSON" "$work/expected" "$work/members"

# A cloud document that cannot be written is not read (an old one is stale):
# the policy's values come from fc's traces.
echo '{"SYS_THR_RUNQ": {"value": 150}}' > "$work/policy.json"
echo '{"SYS_THR_RUNQ": {"value": 99}}' > /var/opt/zq_agent/diag/zq_filter_json.log
mount --bind /var/opt/zq_agent/diag /var/opt/zq_agent/diag &&
  mount -o remount,bind,ro /var/opt/zq_agent/diag || fail "cannot make the diagnostics directory read-only"
watch --policy "$work/policy.json" --explain
umount /var/opt/zq_agent/diag
grep -A 10 '^configuration' "$work/out" | sed -n '3p;9p' > "$work/rows"
cat > "$work/expected" <<'TEXT'
  (no cloud document: fc logged "Failed to output cloud config"; values from fc's traces)
  SYS_THR_RUNQ                       SYSTEM_RUNQ_PCT_THRESHOLD=                 150          yes   0 < v <= 200
TEXT
expect "explain without a cloud document" "$work/expected" "$work/rows"
grep -qx 'cloud document /var/opt/zq_agent/diag/zq_filter_json.log: not written (fc logged "Failed to output cloud config")' \
  "$work/out" || fail "explain without a cloud document: $(tail -n 4 "$work/out")"

# 5. Bad arguments and unreadable files: a message on stderr, a non-zero exit.
: > "$work/empty.json"
while IFS='|' read -r args code message; do
  # shellcheck disable=SC2086
  watch $args
  rc=$?
  first=$(head -n 1 "$work/err")
  [ "$rc" = "$code" ] || fail "'$args': exit $rc, expected $code"
  [ "$first" = "$message" ] || fail "'$args': stderr '$first', expected '$message'"
  [ ! -s "$work/out" ] || fail "'$args': printed $(cat "$work/out")"
done <<CASES
--interval -1|2|health-watch: --interval wants a number of seconds, 0 or more, not "-1"
--interval soon|2|health-watch: --interval wants a number of seconds, 0 or more, not "soon"
--count 0|2|health-watch: --count wants a whole number, 1 or more, not "0"
--count 1.5|2|health-watch: --count wants a whole number, 1 or more, not "1.5"
--policy|2|health-watch: --policy needs a value
--verbos|2|health-watch: unknown argument "--verbos"
--explain --count 2|2|health-watch: --explain checks once: it takes no --count, --prom or --record
--explain --record x|2|health-watch: --explain checks once: it takes no --count, --prom or --record
--record|2|health-watch: --record needs a value
--record $work/none/r.jsonl --count 1|1|health-watch: cannot append to the recording: $work/none/r.jsonl: No such file or directory
--policy $work/none.json|1|health-watch: cannot read the policy file: $work/none.json: No such file or directory
--policy $work|1|health-watch: cannot read the policy file: $work: Is a directory
--policy $work/empty.json|1|health-watch: the policy file $work/empty.json is empty (an empty policy makes the check read /etc/zq_filter.conf; leave out --policy for that)
CASES

# 6. The module's reason in every row, and nothing on stderr: no
#    configuration file, a policy that is not JSON (flagged on every row), a
#    port threshold without a port; a cloud document directory that is missing
#    is said once. Thresholds not set print as "-".
rm -f /etc/zq_filter.conf
mv /var/opt/zq_agent/diag "$work/diag.saved"
printf '{"SYS_THR_RUNQ": {"value": 1}\n' > "$work/notjson.json"
printf '{"SYS_THR_CONN_REFUSAL_PCT": {"value": 10}, "SYS_THR_RUNQ": {"value": 200}}\n' > "$work/noport.json"
printf '{"SYS_THR_RUNQ": {"value": 1}, "SYS_THR_FREE_MEM": {"value": 25}, "SYS_CONF_CONN_REFUSAL_PORT": 443}\n' > "$work/good.json"
: > "$work/rows"
for args in "" "--policy $work/notjson.json" "--policy $work/noport.json" "--policy $work/good.json"; do
  # shellcheck disable=SC2086
  watch $args --interval 10 --count 2
  rc=$?
  [ $rc = 0 ] || fail "watch $args: exit $rc"
  [ ! -s "$work/err" ] || fail "watch $args: stderr: $(cat "$work/err")"
  sed -n '3,$p' "$work/out" >> "$work/rows"
done
mv "$work/diag.saved" /var/opt/zq_agent/diag
cat > "$work/expected" <<'TEXT'
12:01:30  Deactivated -> Deactivated  2 monitor disabled       -                 -                 -                 -                 -                 -                  -      no configuration: /etc/zq_filter.conf: No such file or directory; Failed to output cloud config: Failed to open file of json config for writing. (/var/opt/zq_agent/diag/zq_filter_json.log; not repeated while it fails)
12:01:40  Deactivated -> Deactivated  2 monitor disabled       -                 -                 -                 -                 -                 -                  -      no configuration: /etc/zq_filter.conf: No such file or directory
12:01:40  Deactivated -> Deactivated  0 normal filtering       -                 -                 -                 -                 -                 0.000(45.000)      0      no metric over its threshold; policy refused, not JSON: json parsing error []; Failed to output cloud config: Failed to open file of json config for writing. (/var/opt/zq_agent/diag/zq_filter_json.log; not repeated while it fails)
12:01:50  Deactivated -> Deactivated  0 normal filtering       -                 -                 -                 -                 -                 10.000(45.000)     0      no metric over its threshold; policy refused, not JSON: json parsing error []
12:01:50  Deactivated -> Deactivated  2 monitor disabled       -                 -                 -                 -                 -                 -                  -      SysHealth - Conn Refusal enabled but monitoring port not configured; Failed to output cloud config: Failed to open file of json config for writing. (/var/opt/zq_agent/diag/zq_filter_json.log; not repeated while it fails)
12:02:00  Deactivated -> Deactivated  2 monitor disabled       -                 -                 -                 -                 -                 -                  -      SysHealth - Conn Refusal enabled but monitoring port not configured
12:02:00  Deactivated -> Activated    1 fail-open              3.000(1.000)*     -                 -                 -                 50.000(25.000)    0.000(45.000)      443    over threshold: rqpct; Failed to output cloud config: Failed to open file of json config for writing. (/var/opt/zq_agent/diag/zq_filter_json.log; not repeated while it fails)
12:02:10  Activated   -> Activated    1 fail-open              3.000(1.000)      -                 -                 -                 50.000(25.000)    10.000(45.000)     443    held: act_dur 10 s < min_dur 1800 s
TEXT
expect "reasons in the rows" "$work/expected" "$work/rows"

# The cloud document's directory back: its failure is no longer said.
watch --policy "$work/good.json" --interval 0 --count 1
sed -n 3p "$work/out" > "$work/row1"
printf '12:02:10  Deactivated -> Activated    1 fail-open              3.000(1.000)*     -                 -                 -                 50.000(25.000)    0.000(45.000)      443    over threshold: rqpct\n' > "$work/expected"
expect "cloud document written again" "$work/expected" "$work/row1"

# --verbose shows the module's log lines on stderr, as the stand-in echoes them.
watch --policy "$work/noport.json" --interval 0 --count 1 --verbose
printf 'error: SysHealth - Conn Refusal enabled but monitoring port not configured\n' > "$work/expected"
expect "--verbose" "$work/expected" "$work/err"

# --prom into a directory that cannot be written fails before the first check.
watch --policy "$work/good.json" --interval 0 --count 1 --prom "$work/none/fc.prom"
rc=$?
[ $rc = 1 ] || fail "--prom in a missing directory: exit $rc"
[ ! -s "$work/out" ] || fail "--prom in a missing directory: printed $(cat "$work/out")"
grep -qx "health-watch: cannot write $work/none/fc.prom: No such file or directory" "$work/err" ||
  fail "--prom in a missing directory: stderr $(cat "$work/err")"

[ $failed = 0 ] && echo "health_watch: rows, the prom file, explain and bad arguments as expected"
exit $failed
