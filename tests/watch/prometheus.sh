#!/bin/bash
# The Prometheus rules of examples/prometheus, checked and unit-tested by
# promtool, then live: node_exporter (its textfile collector only) serves the
# file that the watch view writes with --prom, and a Prometheus server with
# the shipped rules scrapes it every second; both listen on 127.0.0.1 alone,
# on free ports, with their data in the scratch directory, and stop by their
# pids on every exit (each also ends by itself after 120 s). In the private
# mount namespace (run by tests/ns/run-in-ns), with fake uptime and nproc and
# a fixture meminfo:
#   1. the view checks with /etc/zq_filter.conf setting a run-queue ceiling
#      below the faked load: fail-open; FcHealthFailOpen must fire within
#      30 s, naming the breaching metric;
#   2. the file then sets a ceiling above the load and the minimum duration
#      passes (the view's clock is libfaketime's, moved on by a fake `sleep`
#      that waits for the test): the view leaves fail-open and the alert
#      must resolve within 30 s;
#   3. every series that the rules select is one that node_exporter serves
#      (the view's file or its own), and every selector and recorded series
#      has data in the server.
#   prometheus.sh SOURCE-DIR LUA
# Exits 77 (skipped) without the namespace, libfaketime or the Debian
# packages prometheus, prometheus-node-exporter, curl and jq, unless CI=true.
set -u
src=$1
lua=$2
view=$src/examples/health-watch.lua
rules=$src/examples/prometheus/fc-health.rules.yml
rule_tests=$src/examples/prometheus/fc-health.rules.test.yml
wait_limit=30      # seconds for an alert to fire or resolve
server_life=120    # seconds after which a server left behind ends by itself

name=prometheus
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
while read -r cmd package; do
  command -v "$cmd" > /dev/null || skip "$cmd is not installed (Debian package $package; tools/setup installs it)"
done <<PROGRAMS
promtool prometheus
prometheus prometheus
prometheus-node-exporter prometheus-node-exporter
curl curl
jq jq
PROGRAMS

# The pids of what this test started, stopped on every exit.
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP

# 0. promtool: the rules are well formed and their unit tests pass.
promtool check rules "$rules" > "$work/promtool.out" 2>&1 || fail "promtool check rules: $(cat "$work/promtool.out")"
(cd "$(dirname "$rule_tests")" && promtool test rules "$(basename "$rule_tests")") > "$work/promtool.out" 2>&1 ||
  fail "promtool test rules: $(cat "$work/promtool.out")"

# start NAME READY-PATH READY-TEXT COMMAND...: COMMAND with its port as
# @PORT@, on a free port of 127.0.0.1 (another is tried when the port was
# taken, 3 in all), until http://127.0.0.1:<port>/READY-PATH answers with
# READY-TEXT while it runs (30 s at most). Sets the variable NAME_port; the
# pid joins `pids`.
start() {
  local what=$1 path=$2 text=$3 try port pid i
  shift 3
  for try in 1 2 3; do
    port=$((20000 + RANDOM % 40000))
    timeout -k 5 "$server_life" "${@//@PORT@/$port}" > "$work/$what.log" 2>&1 &
    pid=$!
    for i in $(seq 300); do
      kill -0 "$pid" 2> /dev/null || break
      if curl -sf --max-time 2 "http://127.0.0.1:$port/$path" 2> /dev/null | grep -q "$text" &&
         kill -0 "$pid" 2> /dev/null; then
        pids+=("$pid")
        printf -v "${what}_port" %s "$port"
        return 0
      fi
      sleep 0.1
    done
    kill "$pid" 2> /dev/null
    wait "$pid" 2> /dev/null
  done
  fail "$what did not start: $(tail -n 5 "$work/$what.log")"
  exit 1
}

mkdir -p "$work/textfile" "$work/data" "$work/bin"
start exporter metrics node_textfile_scrape_error \
  prometheus-node-exporter --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory="$work/textfile" --web.disable-exporter-metrics \
  --web.listen-address=127.0.0.1:@PORT@
cat > "$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $rules
scrape_configs:
  - job_name: fc
    static_configs:
      - targets: ["127.0.0.1:$exporter_port"]
YAML
start server -/ready Ready \
  prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address=127.0.0.1:@PORT@

# api PATH [CURL-ARGS...]: the server's answer to a GET of /api/v1/PATH.
api() {
  local path=$1
  shift
  curl -sf --max-time 5 -G "http://127.0.0.1:$server_port/api/v1/$path" "$@"
}

# failopen_alert: the FcHealthFailOpen alert that is firing, as
# "LABELS|DESCRIPTION", or nothing.
failopen_alert() {
  api alerts | jq -r '.data.alerts[] | select(.labels.alertname == "FcHealthFailOpen" and .state == "firing")
    | "\(.labels | to_entries | map("\(.key)=\(.value)") | join(","))|\(.annotations.description)"'
}

# until_within SECONDS COMMAND...: runs COMMAND every half second until it
# succeeds; fails after SECONDS.
until_within() {
  local limit=$1 end
  shift
  end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.5
  done
}
firing() { [ -n "$(failopen_alert)" ]; }
resolved() { [ -z "$(failopen_alert)" ] && api alerts > /dev/null; }

# The host as the samplers see it: load 3.00 on 4 CPUs, half the memory free.
printf ' 12:00:00 up 3 days,  2:01,  1 user,  load average: 3.00, 0.50, 0.40\n' > "$FC_FAKE_DIR/uptime.out"
echo 4 > "$FC_FAKE_DIR/nproc.out"
printf 'MemTotal:       1000 kB\nMemFree:        500 kB\n' > /proc/meminfo

# The view's clock: frozen at $work/epoch; its `sleep N` waits for
# $work/go (at most 60 s, and not after $work is gone), then moves the
# clock N seconds on.
echo 1798113600 > "$work/epoch"   # 2026-12-24 12:00:00 UTC
date -u -d "@$(cat "$work/epoch")" '+%Y-%m-%d %H:%M:%S' > "$work/faketime"
cat > "$work/bin/sleep" <<FAKE
#!/bin/sh
i=0
while [ ! -e "$work/go" ]; do
  i=\$((i + 1))
  [ \$i -le 600 ] && [ -d "$work" ] || exit 1
  /bin/sleep 0.1
done
rm -f "$work/go"
echo \$((\$(cat "$work/epoch") + \$1)) > "$work/epoch"
date -u -d "@\$(cat "$work/epoch")" '+%Y-%m-%d %H:%M:%S' > "$work/faketime"
FAKE
chmod +x "$work/bin/sleep"

# 1. Fail-open: the run-queue ceiling 1 under the load of 3; a minimum
#    duration of 1 minute; free memory over its floor of 25 %; checks up
#    to 60 s apart.
printf 'SYSTEM_RUNQ_PCT_THRESHOLD=1\nSYSTEM_MIN_ACT_DURATION=1\nSYSTEM_MIN_FREE_MEM_PCT=25\nSYSTEM_MAX_ITERATION_INTERVAL=60\n' \
  > /etc/zq_filter.conf
env PATH="$work/bin:$PATH" TZ=UTC LD_PRELOAD="$faketime_lib" FAKETIME_TIMESTAMP_FILE="$work/faketime" \
  FAKETIME_NO_CACHE=1 "$lua" "$view" --interval 60 --count 2 --prom "$work/textfile/fc.prom" \
  > "$work/out" 2> "$work/err" &
view_pid=$!
pids+=("$view_pid")
if until_within "$wait_limit" firing; then
  got=$(failopen_alert)
  expected="alertname=FcHealthFailOpen,instance=127.0.0.1:$exporter_port,job=fc,severity=critical|The health check put the network filter in fail-open. Metrics over their thresholds in the last check: rqpct."
  [ "$got" = "$expected" ] || fail "FcHealthFailOpen: got '$got', expected '$expected'"
else
  fail "FcHealthFailOpen did not fire within $wait_limit s: $(api alerts); the view: $(cat "$work/out" "$work/err")"
fi

# 2. Out of fail-open: the ceiling above the load, and the minimum duration
#    passed at the next check.
printf 'SYSTEM_RUNQ_PCT_THRESHOLD=200\nSYSTEM_MIN_ACT_DURATION=1\nSYSTEM_MIN_FREE_MEM_PCT=25\nSYSTEM_MAX_ITERATION_INTERVAL=60\n' \
  > /etc/zq_filter.conf
touch "$work/go"
wait "$view_pid"
rc=$?
[ $rc = 0 ] || fail "the view: exit $rc: $(cat "$work/err")"
awk 'NR > 2 { print $2, $3, $4, $5 }' "$work/out" > "$work/states"
printf 'Deactivated -> Activated 1\nActivated -> Deactivated 0\n' > "$work/expected"
expect "the view's states" "$work/expected" "$work/states"
until_within "$wait_limit" resolved || fail "FcHealthFailOpen did not resolve within $wait_limit s: $(api alerts)"

# 3. The series of the rules: served by node_exporter (the view's file or
#    its own), and each selector and recorded series with data in the server
#    (after two evaluations of the rules on the last scrape).
sleep 2
curl -sf --max-time 5 "http://127.0.0.1:$exporter_port/metrics" | sed -n 's/^\([a-zA-Z_:][a-zA-Z0-9_:]*\).*/\1/p' |
  sort -u > "$work/served"
"$lua" "$(dirname "${BASH_SOURCE[0]}")/rule_selectors.lua" "$rules" > "$work/selectors" ||
  fail "rule_selectors.lua: $(cat "$work/selectors")"
grep -q '^series node_textfile_mtime_seconds' "$work/selectors" || fail "no series found in $rules: $(cat "$work/selectors")"
while read -r kind selector; do
  series=${selector%%\{*}
  if [ "$kind" = series ] && ! grep -qx "$series" "$work/served"; then
    fail "$series (in $rules) is not served by node_exporter: $(tr '\n' ' ' < "$work/served")"
  fi
  count=$(api query --data-urlencode "query=count($selector)" | jq -r '.data.result[0].value[1] // "none"')
  [ "$count" != none ] || fail "$selector (in $rules) has no data in the server"
done < "$work/selectors"

stop_all
[ $failed = 0 ] && echo "prometheus: promtool checked and tested the rules; FcHealthFailOpen fired and resolved live; every series of the rules is served"
exit $failed
