#!/usr/bin/env bash
# Each shell function of the scripts (scripts/, scripts/lib/) and of the checks in tests/ is
# defined in one file alone: a helper that two scripts need lives once, in scripts/lib/. Prints
# every name defined in more than one file, with the files, and exits non-zero if there is one.
# First makes sure, on two made-up files, that it sees a name defined twice.
set -euo pipefail
cd "$(dirname "$0")/.."

# The shell files among FILE...: *.sh, and the others whose first line runs bash or sh.
shell_files() { # FILE...
  local f
  for f in "$@"; do
    [ -f "$f" ] || continue
    case "$f" in
      *.sh) echo "$f" ;;
      *) if head -n 1 "$f" | grep -qE '^#!.*[/ ](ba)?sh( |$)'; then echo "$f"; fi ;;
    esac
  done
}

# "NAME: FILE FILE..." for each function name that more than one of FILE... defines, as
# `NAME() {` or `function NAME`, at any indentation.
defined_twice() { # FILE...
  awk '
    { line = $0; sub(/^[[:space:]]+/, "", line); name = "" }
    line ~ /^function[[:space:]]+[A-Za-z_][A-Za-z0-9_]*/ {
      name = line; sub(/^function[[:space:]]+/, "", name); sub(/[^A-Za-z0-9_].*/, "", name)
    }
    line ~ /^[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\(\)/ {
      name = line; sub(/[[:space:]]*\(\).*/, "", name)
    }
    name != "" && !((name, FILENAME) in seen) { seen[name, FILENAME] = 1; files[name] = files[name] " " FILENAME; count[name]++ }
    END { for (name in count) if (count[name] > 1) print name ":" files[name] }
  ' "$@" | LC_ALL=C sort
}

# The check itself sees a name defined twice, and only that one.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#!/bin/bash\ntwice() { :; }\nonce_here() {\n  :\n}\n' >"$work/a"
printf '# shellcheck shell=bash\n  function twice {\n  :\n}\nonce_there () { :; }\n' >"$work/b.sh"
expected="twice: $work/a $work/b.sh"
mapfile -t files < <(shell_files "$work/a" "$work/b.sh")
found=$(defined_twice "${files[@]}")
if [ "$found" != "$expected" ]; then
  echo "shell functions: the check finds [$found] in its own example, not [$expected]"
  exit 1
fi

mapfile -t files < <(shell_files scripts/* scripts/lib/* tests/*.sh)
found=$(defined_twice "${files[@]}")
if [ -n "$found" ]; then
  echo "shell functions defined in more than one file (keep one, in scripts/lib/):"
  echo "$found"
  exit 1
fi
echo "shell functions: ${#files[@]} files, each name defined once"
