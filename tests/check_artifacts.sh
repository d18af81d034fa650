#!/bin/bash
# Checks the built module as a user's loader and linker see it:
#   check_artifacts.sh path/to/fc.so
# soname fc.so; wxBase only among its wx libraries (no GUI library); no Lua of
# its own (the host's Lua is the one in the process); luaopen_fc exported
# under its plain name; the module's internal symbols hidden.
set -u
so=${1:?usage: check_artifacts.sh path/to/fc.so}
failed=0

fail() {
  echo "FAIL $*"
  failed=1
}

dynamic=$(readelf -d "$so") || { echo "FAIL readelf -d $so"; exit 1; }
symbols=$(nm -D --defined-only "$so") || { echo "FAIL nm -D $so"; exit 1; }
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")

grep -q '(SONAME).*\[fc\.so\]$' <<<"$dynamic" || fail "soname is not fc.so"
grep -q '^libwx_baseu' <<<"$needed" || fail "wxBase is not among NEEDED"
for lib in $(grep '^libwx_' <<<"$needed" | grep -v '^libwx_baseu'); do
  fail "a wx GUI library is NEEDED: $lib"
done
for lib in $(grep -i 'lua' <<<"$needed"); do
  fail "a Lua library is NEEDED: $lib"
done

grep -Eq ' T luaopen_fc$' <<<"$symbols" || fail "luaopen_fc is not exported under its plain name"
# Internal names that must stay hidden: the binder, the driver trace callback,
# the private Lua functions and the module state.
for name in SLB3 tb_trace_handler setup_tbtrace AddDriverDiagnostics initFcCS \
            g_cmfb_map g_last_fb_time g_syshealth_cs; do
  hits=$(grep -F "$name" <<<"$symbols")
  [ -z "$hits" ] || fail "internal symbol exported: $hits"
done
hits=$(grep -E ' (lua|luaL|luaopen)_' <<<"$symbols" | grep -v ' luaopen_fc$')
[ -z "$hits" ] || fail "Lua symbols defined in fc.so: $hits"

if [ $failed = 0 ]; then
  echo "fc.so: soname fc.so, wxBase only, no Lua of its own, luaopen_fc exported, internals hidden"
fi
exit $failed
