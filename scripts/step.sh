# Sourced by the packaging scripts. step LOG COMMAND...: runs the command with
# its output in LOG, and shows the end of LOG only when the command fails.
step() {
  local log=$1; shift
  "$@" >"$log" 2>&1 || { tail -40 "$log" >&2; exit 1; }
}
