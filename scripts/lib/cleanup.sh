# shellcheck shell=bash
# What a script undoes on the way out, whether it passed, failed, or was stopped by Ctrl-C or
# SIGTERM: each `at_exit COMMAND [ARG...]` runs once at exit, in the order registered, and the
# script's exit status stays the one it had. A command that fails does not keep the next from
# running. `exit_status` holds that status while they run (a command can say more on failure).

exit_commands=()
exit_status=0
at_exit() { # COMMAND [ARG...]
  local command
  printf -v command '%q ' "$@"
  exit_commands+=("$command")
}
run_exit_commands() {
  exit_status=$?
  local command
  # A failure while undoing must not end the undoing.
  set +e
  for command in ${exit_commands[@]+"${exit_commands[@]}"}; do
    eval "$command"
  done
  exit "$exit_status"
}
trap run_exit_commands EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
