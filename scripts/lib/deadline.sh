# shellcheck shell=bash disable=SC2154  # check_name is output.sh's
# Time in the checks: the clock in milliseconds, waiting for a condition with a deadline, and
# the phases of a check with their wall times. Needs output.sh (say, check_name).

now_ms() { date +%s%3N; }

# The seconds since START_MS, to a tenth.
seconds_since() { # START_MS
  local ms=$(($(now_ms) - $1))
  echo "$((ms / 1000)).$((ms % 1000 / 100))"
}

# Runs COMMAND... every 0.2 s (or every INTERVAL) until it succeeds, for at most LIMIT seconds
# (at least once); fails when the time is up.
poll() { # [-i INTERVAL] LIMIT COMMAND...
  local interval=0.2 end
  if [[ $1 == -i ]]; then interval=$2; shift 2; fi
  end=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    (($(now_ms) < end)) || return 1
    sleep "$interval"
  done
}

# The phases and their wall times, printed as each ends and in a summary line. A phase runs
# from the end of the one before (or from phase_begin, which says that it starts).
timings=()
phase_name=""
phase_start=$(now_ms)
phase_begin() { # NAME
  phase_name=$1
  phase_start=$(now_ms)
  say "$1 ..."
}
# shellcheck disable=SC2120  # NAME only for a phase not begun with phase_begin
phase_done() { # [NAME]: the phase begun, or NAME
  local name=${1:-$phase_name} took
  took=$(seconds_since "$phase_start")
  timings+=("$name ${took}s")
  printf '# %s: %-36s %6s s\n' "$check_name" "$name" "$took"
  phase_name=""
  phase_start=$(now_ms)
}
# The phase begun that never ended, when the script stops in it.
phase_unfinished() {
  [ -z "$phase_name" ] || say "$phase_name FAILED after $(seconds_since "$phase_start")s"
}
phases_summary() {
  ((${#timings[@]})) || return 0
  local joined
  printf -v joined '%s, ' "${timings[@]}"
  say "phases: ${joined%, }"
}
