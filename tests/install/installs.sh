#!/bin/bash
# Both ways of installing fc, each into a temporary directory, then fc
# required from there by the plain lua5.2 interpreter and the example agent
# script run against it: `cmake --install` of this build into a prefix, and
# `luarocks make` of the rockspec into a tree (a fresh release build of a copy
# of the sources); each also installs the Lua language server definitions
# doc/fc.d.lua (share/fc/types under the prefix, or under the rock's
# directory in the tree) and the Prometheus rules
# examples/prometheus/fc-health.rules.yml (share/fc/prometheus beside them),
# and each installed fc.so passes tests/check_artifacts.sh (no test hook).
# Also: the project's one version is the rockspec's and the README's. Runs
# in the private mount namespace (the example samples the host and writes
# the cloud configuration file).
#   installs.sh SOURCE-DIR BUILD-DIR VERSION LUA
# Exits 77 (skipped) without luarocks, unless CI=true.
set -u
src=$1
build=$2
version=$3
lua=$4
rockspec=fc-$version-1.rockspec

failed=0
fail() {
  echo "FAIL $*"
  failed=1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home   # luarocks keeps its cache and configuration there
mkdir -p "$HOME"
unset LUA_PATH LUA_CPATH LUA_PATH_5_2 LUA_CPATH_5_2

# One version: CMake's, the rockspec's file name and field, the README's line.
[ -f "$src/$rockspec" ] || fail "no $rockspec for the project version $version"
grep -qx "version = \"$version-1\"" "$src/$rockspec" 2>/dev/null || fail "$rockspec does not say version = \"$version-1\""
grep -qx "Version $version\." "$src/README.md" || fail "README.md has no line \"Version $version.\""
others=$(cd "$src" && ls fc-*.rockspec | grep -vx "$rockspec")
[ -z "$others" ] || fail "rockspecs of other versions: $others"

printf ' 12:00:00 up 3 days,  2:01,  1 user,  load average: 0.50, 0.50, 0.40\n' > "${FC_FAKE_DIR:?}/uptime.out"
echo 4 > "$FC_FAKE_DIR/nproc.out"

# The example's clock, as tools/example gives it: libfaketime's, which the
# example moves past the first fold of the feedback report.
faketime_lib=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1)

# run_example NAME CMOD-DIR: fc required from that directory alone, and the
# example (showing counted feedback records under libfaketime).
run_example() {
  local name=$1 dir=$2
  for f in fc.so zqa_core.so libzqi.so health_facts.lua; do
    [ -f "$dir/$f" ] || fail "$name: $f not installed in $dir"
  done
  local got
  got=$(cd "$work" && LUA_CPATH="$dir/?.so" "$lua" -e \
    'local ok = require "fc"; print(ok, type(SLB.filter.CheckSystemHealthMetrics), package.searchpath("fc", package.cpath))' 2>&1)
  [ "$got" = "true	function	$dir/fc.so" ] || fail "$name: require \"fc\" gave: $got"
  local clock=()
  if [ -n "$faketime_lib" ]; then
    echo "+0" > "$work/clock"
    clock=(LD_PRELOAD="$faketime_lib" FAKETIME_TIMESTAMP_FILE="$work/clock" FAKETIME_NO_CACHE=1
           FC_EXAMPLE_CLOCK="$work/clock")
  fi
  (cd "$work" && env "${clock[@]}" LUA_CPATH="$dir/?.so" ZQA_QUIET_LOG=1 "$lua" "$src/examples/agent.lua" "$work/$name.zip") \
    > "$work/$name.out" 2>&1
  local rc=$?
  [ $rc = 0 ] || fail "$name: the example exited $rc: $(tail -n 5 "$work/$name.out")"
  grep -qx 'require "fc" -> true' "$work/$name.out" || fail "$name: the example did not load fc: $(head -n 3 "$work/$name.out")"
  grep -q "^package $work/$name.zip closed: true; its members:" "$work/$name.out" ||
    fail "$name: the example's package was not written: $(tail -n 8 "$work/$name.out")"
  if [ -n "$faketime_lib" ]; then
    grep -qx '  UpdateConnMetrics(), then GetConnMetrics() -> 2 records' "$work/$name.out" ||
      fail "$name: the example showed no counted records: $(grep -A 3 '^connection feedback' "$work/$name.out")"
  fi
}

# check_module NAME DIR: the installed fc.so as loaders and linkers see it
# (tests/check_artifacts.sh): exactly fc.map's names exported, no test hook.
check_module() {
  local out
  out=$("$src/tests/check_artifacts.sh" "$2/fc.so" "$src/plugins/filter/FilterExports.h") ||
    fail "$1: $out"
}

# check_definitions NAME SHARE-DIR: doc/fc.d.lua installed in SHARE-DIR/types
# and examples/prometheus/fc-health.rules.yml in SHARE-DIR/prometheus, as they are.
check_definitions() {
  cmp -s "$src/doc/fc.d.lua" "$2/types/fc.d.lua" || fail "$1: doc/fc.d.lua not installed in $2/types"
  cmp -s "$src/examples/prometheus/fc-health.rules.yml" "$2/prometheus/fc-health.rules.yml" ||
    fail "$1: examples/prometheus/fc-health.rules.yml not installed in $2/prometheus"
}

# cmake --install of this build: FC_INSTALL_CMOD (lib/lua/5.2) under the prefix.
if cmake --install "$build" --prefix "$work/prefix" > "$work/cmake-install.log" 2>&1; then
  run_example cmake "$work/prefix/lib/lua/5.2"
  check_module cmake "$work/prefix/lib/lua/5.2"
  check_definitions cmake "$work/prefix/share/fc"
else
  fail "cmake --install: $(tail -n 5 "$work/cmake-install.log")"
fi

# luarocks make of the rockspec, from a copy of the sources without builds.
if ! command -v luarocks > /dev/null; then
  if [ "${CI:-}" = true ]; then fail "luarocks is not installed (Debian package luarocks)"; fi
  [ $failed = 0 ] || exit 1
  echo "installs: skipped luarocks make: luarocks is not installed (Debian package luarocks)" >&2
  exit 77
fi
mkdir -p "$work/src"
(cd "$src" && tar --exclude=./build --exclude=./.git --exclude='./build.luarocks' -cf - .) | tar -xf - -C "$work/src"
if (cd "$work/src" && CMAKE_BUILD_PARALLEL_LEVEL=8 luarocks --lua-version 5.2 make --tree "$work/tree" "$rockspec") \
     > "$work/luarocks.log" 2>&1; then
  run_example luarocks "$work/tree/lib/lua/5.2"
  check_module luarocks "$work/tree/lib/lua/5.2"
  rockdir=$(luarocks --lua-version 5.2 show --rock-dir --tree "$work/tree" fc 2>&1)
  check_definitions luarocks "$rockdir/share/fc"
  # The tree's own paths, as `luarocks path` gives them to a user.
  got=$(cd "$work" && eval "$(luarocks --lua-version 5.2 path --tree "$work/tree")" &&
        "$lua" -e 'print(require "fc", package.searchpath("fc", package.cpath))' 2>&1)
  [ "$got" = "true	$work/tree/lib/lua/5.2/fc.so" ] || fail "luarocks path: require \"fc\" gave: $got"
else
  fail "luarocks make: $(tail -n 15 "$work/luarocks.log")"
fi

[ $failed = 0 ] && echo "installs: cmake --install and luarocks make of fc $version, each required fc, ran the example, installed doc/fc.d.lua, the Prometheus rules and an fc.so without test hooks"
exit $failed
