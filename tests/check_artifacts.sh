#!/bin/bash
# Checks the built module as a user's loader and linker see it:
#   check_artifacts.sh path/to/fc.so [path/to/FilterExports.h]
# soname fc.so; wxBase only among its wx libraries (no GUI library); no Lua of
# its own (the host's Lua is the one in the process); luaopen_fc exported
# under its plain name; exactly the FC_EXPORT names of FilterExports.h
# exported (one declaration per FC_EXPORT line, its name on that line), the
# module's internal symbols and the compiler's copies of inline functions hidden;
# no test hook (fc_test_*) and no weak reference of fc's own, which any object
# in the agent's process could define.
set -u
so=${1:?usage: check_artifacts.sh path/to/fc.so [path/to/FilterExports.h]}
header=${2:-$(dirname "$0")/../plugins/filter/FilterExports.h}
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
# A Lua linked in statically would be hidden from the dynamic symbols: look at
# the whole symbol table too (when the library is not stripped).
all_symbols=$(nm --defined-only "$so" 2>/dev/null)
# (luaopen_fc.cold and the like are the compiler's pieces of fc's own entry.)
hits=$(grep -E ' (lua|luaL|luaopen)_' <<<"$symbols"$'\n'"$all_symbols" | grep -Ev ' luaopen_fc(\.|$)')
[ -z "$hits" ] || fail "Lua symbols defined in fc.so: $hits"

# Weak undefined symbols: only the toolchain's own, whose names are reserved
# to the implementation ("__..." or "_" and a capital); a C++ name ("_Z...")
# is fc's own.
weak=$(nm -D --undefined-only "$so" | awk '$1 == "w" || $1 == "v" { print $2 }' | sed 's/@.*//')
hits=$(grep -Ev '^(_[_A-Y]|$)' <<<"$weak")
[ -z "$hits" ] || fail "weak undefined symbols of fc's own:" $hits
hits=$(nm -D "$so" | grep -F fc_test_)
[ -z "$hits" ] || fail "a test hook in fc.so: $hits"

# The plain names (no namespace, no parameters) of the exported symbols and of
# the FC_EXPORT declarations, sorted, repeated names kept (s_Trace is two).
exported=$(nm -D --defined-only -C "$so" | cut -d' ' -f3- | sed -E 's/\(.*$//; s/.*:://' | sort)
declared=$(sed -e 's://.*$::' "$header" | grep -v '^[[:space:]]*#' | grep -w FC_EXPORT |
           sed -E 's/.*FC_EXPORT//; s/[[:space:]]*[][(;].*$//; s/.*[^A-Za-z0-9_]//' | sort)
[ -n "$declared" ] || fail "no FC_EXPORT declarations read from $header"
extra=$(comm -23 <(echo "$exported") <(echo "$declared"))
missing=$(comm -13 <(echo "$exported") <(echo "$declared"))
[ -z "$extra" ] || fail "exported but not declared with FC_EXPORT:" $extra
[ -z "$missing" ] || fail "declared with FC_EXPORT but not exported (see plugins/filter/fc.map):" $missing

if [ $failed = 0 ]; then
  echo "fc.so: soname fc.so, wxBase only, no Lua of its own, exactly the FC_EXPORT names exported, no test hook"
fi
exit $failed
