# shellcheck shell=bash disable=SC2154  # work and port are the caller's
# A packaged executable run on this machine as its unit would run it (the package check runs
# the installed one, the arm64 check the arm64 one under emulation), and what every such run
# checks: the first pushes and the stop on SIGTERM. The caller sets `work` and `port`, starts
# the server with its output in $server_log and sets `server_pid`; at_exit kill_server ends a
# server left running. Needs output.sh and http_probe.sh.

server_pid=""
server_log=""

kill_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then kill -KILL "$server_pid"; fi
}

# The settings of the settings file FILE as systemd reads them (comments and empty lines left
# out), then every outside service on a closed loopback port: in the array `settings`.
settings_with_closed_ports() { # FILE
  local line
  settings=()
  while IFS= read -r line; do
    case "$line" in "" | "#"* | ";"*) continue ;; esac
    settings+=("$line")
  done <"$1"
  settings+=(
    "TARNY_OPEN_METEO_BASE_URL=http://127.0.0.1:$(free_port)"
    "TARNY_SENSOR_SERVICE_BASE_URL=http://127.0.0.1:$(free_port)"
    "TARNY_RADAR_SERVICE_BASE_URL=http://127.0.0.1:$(free_port)"
    "TARNY_NTP_HOST=127.0.0.1:$(free_port)"
    "TARNY_NTP_FALLBACK_HOST=127.0.0.1:$(free_port)"
  )
}

# Waits up to SECONDS for the server to answer GET / at all; fails when it ends first.
wait_for_page() { # SECONDS
  local deadline=$((SECONDS + $1))
  until [ "$(http_code / /dev/null)" != 000 ]; do
    kill -0 "$server_pid" 2>/dev/null || fail "the server ended at start-up: $(cat "$server_log")"
    ((SECONDS < deadline)) || fail "the server did not answer on port $port within $1 s"
    sleep 0.1
  done
}

# The pushes that the probe saw in FILE, just now: at least 3 time messages, whole seconds in a
# row, the last one the clock's time.
check_time_pushes() { # FILE
  local now last
  now=$(date +%s)
  sed -n 's/^{"time":\([0-9]*\)[,}].*/\1/p' "$1" >"$work/times"
  (($(wc -l <"$work/times") >= 3)) || fail "fewer than 3 time messages among the first pushes: $(cat "$1")"
  awk 'NR > 1 && $1 != last + 1 { bad = 1 } { last = $1 } END { exit bad }' "$work/times" ||
    fail "the time messages are not whole seconds in a row: $(tr '\n' ' ' <"$work/times")"
  last=$(tail -n 1 "$work/times")
  ((last <= now && now - last <= 2)) || fail "the last time message ($last) is not the clock's time ($now)"
  echo "the probe saw $(wc -l <"$1") pushes, $(wc -l <"$work/times") of them time messages in a row"
}

# SIGTERM to the server: it must end with status 0 within BOUND_MS and say so in its log.
stop_server() { # BOUND_MS
  local started deadline status=0 stopped_ms
  started=$(date +%s%N)
  kill -TERM "$server_pid"
  deadline=$((SECONDS + $1 / 1000 + 2))
  while kill -0 "$server_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.05; done
  wait "$server_pid" || status=$?
  stopped_ms=$((($(date +%s%N) - started) / 1000000))
  server_pid=""
  ((status == 0)) || fail "the server ended with status $status on SIGTERM: $(tail -n 5 "$server_log")"
  ((stopped_ms <= $1)) || fail "the server took $stopped_ms ms to end on SIGTERM"
  grep -q 'Clean exit' "$server_log" || fail "no clean exit in the log: $(tail -n 5 "$server_log")"
  echo "SIGTERM: status 0 after $stopped_ms ms"
}
