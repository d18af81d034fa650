#!/bin/bash
# Checks check_layout.lua on small trees in a temporary directory, each a git
# work tree with its README.md:
#   check_layout_cases.sh path/to/check_layout.lua LUA
set -u
checker=${1:?usage: check_layout_cases.sh path/to/check_layout.lua LUA}
lua=${2:?usage: check_layout_cases.sh path/to/check_layout.lua LUA}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# The tree every case starts from, and the Layout table that names all of it.
files='plugins/filter/fc.cpp plugins/filter/fc.map platform/agent/ZqaCore.cpp examples/agent.lua
examples/lib/health_rows.lua tools/setup tools/test'
table='# fc

## Contributing

### Layout

| file | what it holds |
|---|---|
| `plugins/filter/fc.cpp`, `fc.map` | `luaopen_fc`; what fc.so exports |
| `platform/agent/` | `ZqaCore.cpp` (traces), built as `zqa_core.so` |
| `examples/` | `agent.lua`; `lib/health_rows.lua` (rows) |
| `tools/` | `setup`, `test` |
'

# case NAME EXPECTED README [FILE...]: the tree of $files and FILEs, with
# README as README.md; the checker's exit status and its stderr as EXPECTED
# ("rc N" on its first line).
case_() {
  local name=$1 expected=$2 readme=$3
  shift 3
  local dir=$work/$name
  mkdir -p "$dir" && git -C "$dir" init -q || { echo "FAIL $name: git init"; failed=1; return; }
  for f in $files "$@"; do mkdir -p "$dir/$(dirname "$f")" && : >"$dir/$f"; done
  printf '%s' "$readme" >"$dir/README.md"
  local got rc
  got=$("$lua" "$checker" "$dir" 2>&1 >/dev/null)
  rc=$?
  got="rc $rc${got:+
$got}"
  if [ "$got" != "$expected" ]; then
    printf 'FAIL %s\n--- expected\n%s\n--- got\n%s\n' "$name" "$expected" "$got"
    failed=1
  fi
}

case_ all_named "rc 0" "$table"
case_ file_not_named "rc 1
layout: README.md: Layout: \`platform/agent/ZqaInternal.h\` is not in the table" \
  "$table" platform/agent/ZqaInternal.h
case_ first_cell_path_gone "rc 1
layout: README.md:13: \`plugins/filter/Gone.cpp\` does not exist" \
  "$table| \`plugins/filter/Gone.cpp\` | nothing |
"
case_ second_cell_file_gone "rc 1
layout: README.md:13: \`ZqaGone.h\` does not exist
layout: README.md:13: \`policies/\` does not exist" \
  "$table| \`platform/agent/\` | \`ZqaGone.h\`, \`policies/\`, \`agent.open\`, \`bin/print\`, \`test_<x>.cpp\` |
"
case_ row_outside_layout "rc 1
layout: README.md: Layout: \`tools/bench\` is not in the table" \
  "$table
## Tools

| \`tools/bench\` | benchmarks |
" tools/bench

exit $failed
