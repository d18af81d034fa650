# What the operator tools' tests share, sourced with `name` set to the test's
# name: the skip (a failure when CI=true) outside the mount namespace or
# without libfaketime (then `faketime_lib` is its path), a scratch directory
# `work` removed at exit, and the checks `fail` and `expect`, which set
# `failed` to 1. LUA_CPATH, when set, keeps Lua's own directories (`;;`),
# where the watch view finds luaposix.

skip() {
  if [ "${CI:-}" = true ]; then echo "$name: $1" >&2; exit 1; fi
  echo "$name: skipped: $1" >&2
  exit 77
}
[ "${FC_IN_NS:-}" = 1 ] || skip "not in the mount namespace"
faketime_lib=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1)
[ -n "$faketime_lib" ] || skip "libfaketime is not installed (Debian package faketime)"
[ -z "${LUA_CPATH:-}" ] || export LUA_CPATH="$LUA_CPATH;;"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL $*"
  failed=1
}

# expect NAME EXPECTED-FILE ACTUAL-FILE: the texts are equal.
expect() {
  if ! diff -u "$2" "$3" > "$work/diff"; then
    fail "$1:"
    cat "$work/diff"
  fi
}

# day_recording N FILE: a synthetic recording of N checks, 10 s apart
# (examples/health-day.lua).
day_recording() {
  "$lua" "$src/examples/health-day.lua" --checks "$1" > "$2"
}
