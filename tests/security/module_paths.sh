#!/bin/bash
# The operator tools never load a module or a Lua file from the working
# directory: with a zqa_core.so, an fc.so and a posix/fcntl.lua planted there
# (each leaves a file planted-NAME when loaded), the watch view and the replay
# run with the modules of their source tree's build directory, also when
# LUA_CPATH or LUA_PATH name the working directory. Runs in the private mount
# namespace (tests/ns/run-in-ns): the view checks the host's fixtures, the
# replay needs root.
#   module_paths.sh SOURCE-DIR LUA
set -u
src=$1
lua=$2

name=module_paths
. "$src/tests/watch/common.sh"

# A source tree whose build/release holds this build's modules and the
# replay's command stand-in, as tools/example makes them (LUA_CPATH names
# the modules).
lib=$(dirname "${LUA_CPATH%%;*}")
platform=$(dirname "$(cut -d';' -f2 <<< "$LUA_CPATH")")
mkdir -p "$work/tree/build/release" "$work/cwd/posix"
ln -s "$src/examples" "$work/tree/examples"
ln -s "$lib" "$work/tree/build/release/lib"
ln -s "$platform" "$work/tree/build/release/platform"
ln -s "$(dirname "$lib")/bin" "$work/tree/build/release/bin"

# The planted modules.
for module in zqa_core fc; do
  printf '#include <fcntl.h>\n#include <unistd.h>\n__attribute__((constructor)) static void planted(void) {
  close(open("planted-%s", O_CREAT | O_WRONLY, 0644)); }\n' "$module" |
    cc -shared -fPIC -x c - -o "$work/cwd/$module.so" || skip "cannot build a shared object (cc)"
done
echo 'io.open("planted-posix", "w"):close()' > "$work/cwd/posix/fcntl.lua"

echo ' 12:00:00 up 3 days,  2:01,  1 user,  load average: 3.00, 0.50, 0.40' > "$FC_FAKE_DIR/uptime.out"
echo 4 > "$FC_FAKE_DIR/nproc.out"
echo '{"SYS_THR_RUNQ": {"value": 1}}' > "$work/policy.json"
day_recording 2 "$work/day.jsonl"

# Each case: LUA_CPATH (- for none), LUA_PATH (- for none), the tool and its
# arguments; each runs in $work/cwd and must succeed, loading nothing planted.
while IFS='|' read -r cpath path tool args; do
  cpath=${cpath//LIB/$lib}
  cpath=${cpath//PLATFORM/$platform}
  paths=(LUA_CPATH="$cpath" LUA_PATH="$path")
  [ "$cpath" = - ] && paths[0]=-uLUA_CPATH
  [ "$path" = - ] && paths[1]=-uLUA_PATH
  rm -f "$work"/cwd/planted-*
  # shellcheck disable=SC2086
  (cd "$work/cwd" && env "${paths[@]}" ZQA_QUIET_LOG=1 "$lua" "$work/tree/examples/$tool" ${args//WORK/$work}) \
    > "$work/out" 2> "$work/err"
  rc=$?
  [ $rc = 0 ] || fail "$tool with LUA_CPATH=$cpath LUA_PATH=$path: exit $rc: $(cat "$work/err")"
  for planted in "$work"/cwd/planted-*; do
    [ ! -e "$planted" ] || fail "$tool with LUA_CPATH=$cpath LUA_PATH=$path: loaded $(basename "$planted")"
  done
done <<'CASES'
-|-|health-watch.lua|--policy WORK/policy.json --interval 0 --count 1 --prom WORK/fc.prom
./?.so;?.so;LIB/?.so;PLATFORM/?.so;;|./?.lua;?.lua;;|health-watch.lua|--policy WORK/policy.json --interval 0 --count 1 --record WORK/rec.jsonl
-|-|health-replay.lua|--from WORK/day.jsonl --policy WORK/policy.json --summary
./?.so;LIB/?.so;PLATFORM/?.so;;|./?.lua;;|health-replay.lua|--from WORK/day.jsonl --policy WORK/policy.json --summary
CASES

[ $failed = 0 ] && echo "module_paths: nothing loaded from the working directory"
exit $failed
