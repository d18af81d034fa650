# What the operator tools' tests share, sourced with `name` set to the test's
# name: the skip (a failure when CI=true) outside the mount namespace or
# without libfaketime (then `faketime_lib` is its path), a scratch directory
# `work` removed at exit, and the checks `fail` and `expect`, which set
# `failed` to 1.

skip() {
  if [ "${CI:-}" = true ]; then echo "$name: $1" >&2; exit 1; fi
  echo "$name: skipped: $1" >&2
  exit 77
}
[ "${FC_IN_NS:-}" = 1 ] || skip "not in the mount namespace"
faketime_lib=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1)
[ -n "$faketime_lib" ] || skip "libfaketime is not installed (Debian package faketime)"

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
