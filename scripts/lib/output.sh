# shellcheck shell=bash
# How the scripts speak: every line names the script, so that the output of a check that runs
# another (package-test runs systemd-test, arm64-test and container-test) still says whose it is.
# Uses builtins alone: tests/install_deps.check.sh runs install-deps with a PATH of stand-ins.

check_name=${0##*/}

# A progress line.
say() { echo "# $check_name: $*"; }

# A step's heading, with the seconds since the script started.
step() { printf '\n# %s: %s (at %d s)\n' "$check_name" "$*" "$SECONDS"; }

# Stops the script: what failed, on standard error.
fail() {
  echo "$check_name: FAILED: $*" >&2
  exit 1
}

# A failure that lets the check go on, so that what follows is checked all the same;
# fail_if_late_failures stops the script at the end when there was one.
late_failures=()
late_fail() {
  echo "$check_name: failure: $*" >&2
  late_failures+=("$*")
}
fail_if_late_failures() {
  ((${#late_failures[@]})) || return 0
  local joined
  printf -v joined '%s; ' "${late_failures[@]}"
  fail "${joined%; }"
}

# The comment block at the top of the script, after the #! line, as its help; exits STATUS.
usage() { # STATUS
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0" >&2
  exit "$1"
}
