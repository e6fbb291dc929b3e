# shellcheck shell=bash disable=SC2154  # work and port are the caller's
# What the package, arm64, container, booted-systemd and Debian 13 checks share. The caller
# sets `work` (its scratch directory) and defines `fail`; `get` reads `port`.

# A loopback port nothing uses over TCP or UDP now (the kernel's socket tables, in hex), not
# 8084, and not handed out before in this check: each `$(free_port)` runs in a subshell of its
# own, so the ports handed out are kept in a file.
free_port() {
  local port
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 40000))
    ((port != 8084)) || continue
    grep -qx "$port" "$work/ports-handed-out" 2>/dev/null && continue
    if [ -z "$(sockets_on_port tcp "$port"; sockets_on_port udp "$port")" ]; then
      echo "$port" >>"$work/ports-handed-out"
      echo "$port"
      return
    fi
  done
  fail "no free loopback port found"
}

# The lines of this machine's socket table (/proc/net/tcp or udp, and its IPv6 twin) whose
# local port is PORT: the port in hex in the second field, the TCP state (0A: listening) in
# the fourth.
sockets_on_port() { # tcp|udp PORT
  local hex
  printf -v hex ':%04X' "$2"
  cat "/proc/net/$1" "/proc/net/${1}6" 2>/dev/null |
    awk -v p="$hex" 'NR > 1 && substr($2, length($2) - 4) == p'
}

# Writes ROOT/etc/apt/sources.list.d/debian.sources for RELEASE (bookworm, trixie) as Debian's
# own images have it: the release, its updates and its security archive; no sources.list.
write_debian_sources() { # ROOT RELEASE
  rm -f "$1/etc/apt/sources.list"
  cat >"$1/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: http://deb.debian.org/debian
Suites: $2 $2-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: $2-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
}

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

# GET PATH: the status and the media type; the body in $work/body.
get() {
  curl -s -o "$work/body" -w '%{http_code} %{content_type}' "http://127.0.0.1:$port$1"
}
