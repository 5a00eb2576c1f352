# Sourced by the packaging scripts. step LOG COMMAND...: runs the command with
# its output in LOG, and shows the end of LOG only when the command fails.
step() {
  local log=$1; shift
  echo "${log##*/}: $*" | cut -c 1-160  # which step runs, for a log read as it grows
  "$@" >"$log" 2>&1 || { tail -40 "$log" >&2; exit 1; }
}
