# shellcheck shell=bash disable=SC2154  # work and port are the caller's
# What the package, arm64 and container checks share. The caller sets `work` (its scratch
# directory) and defines `fail`; `get` reads `port`.

# A loopback port nothing uses over TCP or UDP now (the kernel's socket tables, in hex), not
# 8084, and not handed out before in this check: each `$(free_port)` runs in a subshell of its
# own, so the ports handed out are kept in a file.
free_port() {
  local port hex
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 40000))
    ((port != 8084)) || continue
    grep -qx "$port" "$work/ports-handed-out" 2>/dev/null && continue
    printf -v hex ':%04X' "$port"
    if ! cat /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6 2>/dev/null |
      awk -v p="$hex" 'NR > 1 && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }'; then
      echo "$port" >>"$work/ports-handed-out"
      echo "$port"
      return
    fi
  done
  fail "no free loopback port found"
}

# GET PATH: the status and the media type; the body in $work/body.
get() {
  curl -s -o "$work/body" -w '%{http_code} %{content_type}' "http://127.0.0.1:$port$1"
}
