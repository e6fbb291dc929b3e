# shellcheck shell=bash disable=SC2154  # work is the caller's
# Loopback ports for the checks, from the kernel's socket tables. The caller sets `work` (its
# scratch directory); fail comes from output.sh.

# A loopback port nothing uses over TCP or UDP now, not 8084, and not handed out before in this
# check: each `$(free_port)` runs in a subshell of its own, so the ports handed out are kept in a
# file.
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

# Whether this machine's network has a TCP listener or a UDP socket on PORT.
port_taken() { # tcp|udp PORT
  if [[ $1 == tcp ]]; then
    sockets_on_port tcp "$2" | awk '$4 == "0A" { found = 1 } END { exit !found }'
  else
    [[ -n $(sockets_on_port udp "$2") ]]
  fi
}
