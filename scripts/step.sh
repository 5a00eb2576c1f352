# Sourced by the packaging scripts. step LOG COMMAND...: names the step, runs
# the command with its output in LOG, and shows the end of LOG only when the
# command fails.
step() {
  local log=$1; shift
  echo "${log##*/}: $*" | cut -c 1-160
  "$@" >"$log" 2>&1 || { tail -40 "$log" >&2; exit 1; }
}
