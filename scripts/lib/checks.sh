# shellcheck shell=bash disable=SC2154  # work and port are the caller's
# What the package, arm64, container and booted-systemd checks share. The caller sets `work` (its scratch
# directory) and defines `fail`; `get` reads `port`.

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

# GET PATH: the status and the media type; the body in $work/body.
get() {
  curl -s -o "$work/body" -w '%{http_code} %{content_type}' "http://127.0.0.1:$port$1"
}
