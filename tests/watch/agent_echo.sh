#!/bin/bash
# The stand-in agent's echo of wx log lines on stderr under the plain lua5.2
# interpreter: on by default, off with ZQA_QUIET_LOG=1, and switched by
# agent.set_echo(on) either way; the lines are kept whatever the echo.
#   agent_echo.sh LUA
# LUA_CPATH names the build's fc.so and stand-ins.
set -u
lua=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# Each case: ZQA_QUIET_LOG (- for unset) | Lua calls | the expected stderr (\n between lines).
# log(x) makes fc error-log "incorrect state value x for state string".
while IFS='|' read -r quiet calls expected; do
  script="local agent = require 'zqa_core'; require 'fc'
local function log(x) SLB.filter.CheckSystemHealthMetrics(agent.new_dom(), x, '') end
$calls
io.write(#agent.log(), ' kept')"
  if [ "$quiet" = - ]; then
    env -u ZQA_QUIET_LOG "$lua" -e "$script" > "$work/out" 2> "$work/err"
  else
    env ZQA_QUIET_LOG="$quiet" "$lua" -e "$script" > "$work/out" 2> "$work/err"
  fi
  printf '%b' "$expected" > "$work/expected"
  if ! cmp -s "$work/expected" "$work/err"; then
    echo "FAIL ZQA_QUIET_LOG=$quiet, $calls: stderr:"
    cat "$work/err"
    failed=1
  fi
  kept=$(grep -o 'log(' <<< "$calls" | wc -l)
  [ "$(cat "$work/out")" = "$kept kept" ] || { echo "FAIL $calls: $(cat "$work/out")"; failed=1; }
done <<'CASES'
-|log('one')|error: incorrect state value one for state string\n
1|log('one')|
0|log('one')|error: incorrect state value one for state string\n
-|agent.set_echo(false) log('one') agent.set_echo(true) log('two')|error: incorrect state value two for state string\n
1|agent.set_echo(true) log('one') agent.set_echo(false) log('two')|error: incorrect state value one for state string\n
CASES

[ $failed = 0 ] && echo "agent_echo: the echo follows ZQA_QUIET_LOG and agent.set_echo"
exit $failed
