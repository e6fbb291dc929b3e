#!/usr/bin/env bash
# The checks' NTP client (scripts/lib/ntp_query.py) against the monitoring check's fake NTP
# server (scripts/lib/fake_upstreams.py), on loopback: the answer's fields as the client reads
# them are the margin that the fake serves (2 ms of root delay, 1 ms of root dispersion, in the
# packet's 1/65536 s), and a server that does not answer is a failure. Skipped (77) where there
# is no python3.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v python3 >/dev/null || { echo "ntp query: no python3"; exit 77; }

work=$(mktemp -d)
server=""
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
source scripts/lib/output.sh

python3 scripts/lib/fake_upstreams.py ntp "$work/ntp.port" 2>"$work/ntp.log" &
server=$!
for _ in $(seq 200); do
  [ ! -s "$work/ntp.port" ] || break
  kill -0 "$server" 2>/dev/null || fail "the fake NTP server ended: $(cat "$work/ntp.log")"
  sleep 0.05
done
[ -s "$work/ntp.port" ] || fail "the fake NTP server did not listen within 10 s"
port=$(cat "$work/ntp.port")

answer=$(python3 scripts/lib/ntp_query.py "127.0.0.1:$port") || fail "no answer from the fake NTP server"
expected="leap 0, stratum 2, root delay 1.999 ms, root dispersion 1.007 ms"
[ "$answer" = "$expected" ] || fail "the answer is [$answer], not [$expected]"

kill "$server"
wait "$server" 2>/dev/null || true
server=""
if python3 scripts/lib/ntp_query.py "127.0.0.1:$port" >"$work/silent.out" 2>&1; then
  fail "an answer from a port where no server is: $(cat "$work/silent.out")"
fi
echo "ntp query: $answer; no answer, no success"
