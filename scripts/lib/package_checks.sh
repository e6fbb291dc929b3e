# shellcheck shell=bash
# The checks that the package, arm64, container and Debian 13 checks run on what they built;
# fail comes from output.sh.

# lintian on a package DEB or on an upload's CHANGES (its source and binary packages), its output
# shown: errors and warnings fail (overridden tags, each with its reason in debian/, do not), and
# so does any hardening tag (every shipped executable is built with Debian's hardening flags); the
# informational notes stay in the output.
lintian_check() { # DEB or CHANGES
  local output status=0
  output=$(lintian --display-info --fail-on error,warning --tag-display-limit 0 "$1" 2>&1) ||
    status=$?
  grep -v 'running with root privileges' <<<"$output" || true
  ((status == 0)) || fail "lintian reports errors or warnings"
  if grep -q ': hardening-' <<<"$output"; then
    fail "lintian reports missing hardening: $(grep ': hardening-' <<<"$output" | tr '\n' ' ')"
  fi
}

# hardening-check (devscripts; installed with the package check's tools when missing) on the
# executable EXE, its output shown: position independent, stack protector, fortified libc
# functions, RELRO and immediate binding must each be found. Control flow integrity is not
# asked for (--nocfprotection): the linker marks an x86 executable with IBT and SHSTK only when
# every object linked in carries the marks, and glibc's start files (Scrt1.o, crti.o, crtn.o) on
# Debian 12 and 13 carry none; and hardening-check looks for the x86 marks alone, so it could not
# see arm64's either. Its stack clash line is shown, not required: it knows x86 code alone, and
# Debian 12's flags have no stack clash protection. On another architecture's executable its
# objdump cannot disassemble (a line saying so), which only the stack clash line needs.
check_hardening() { # EXE
  local output status=0 want
  command -v hardening-check >/dev/null || scripts/install-check-tools package
  output=$(hardening-check --nocfprotection "$1" 2>&1) || status=$?
  printf '%s\n' "$output"
  ((status == 0)) || fail "hardening-check finds a protection missing in $1"
  for want in "Position Independent Executable: yes" "Stack protected: yes" \
    "Fortify Source functions: yes" "Read-only relocations: yes" "Immediate binding: yes"; do
    grep -qF " $want" <<<"$output" || fail "hardening-check does not report \"$want\" for $1"
  done
}
