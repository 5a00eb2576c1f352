# Sourced by the packaging and test scripts. step LOG COMMAND...: runs the
# command with its output in LOG, and shows the end of LOG only when the
# command fails.
step() {
  local log=$1; shift
  echo "$log: $*" | cut -c 1-160  # which step runs and where it logs, for a log read as it grows
  "$@" >"$log" 2>&1 || { tail -40 "$log" >&2; exit 1; }
}

# stage NAME LOG COMMAND...: a step of a test script. Prints NAME when it
# starts, a line every 30 s while it runs, and its time and result when it
# ends; a failure shows the end of LOG.
stage() {
  local name=$1 log=$2 start=$SECONDS beat status=0; shift 2
  echo "== $name"
  heartbeat "$name" "$log" &
  beat=$!
  # In the background, so that a shell function given as COMMAND stops at
  # its first failure: set -e is ignored on the left of "||".
  "$@" >"$log" 2>&1 &
  wait "$!" || status=$?
  kill "$beat"; wait "$beat" 2>/dev/null || true
  if [ "$status" -eq 0 ]; then
    echo "== $name: ok ($((SECONDS - start))s)"
  else
    echo "== $name: FAILED ($((SECONDS - start))s), end of $log:"
    tail -40 "$log"
    return 1
  fi
}

# heartbeat NAME LOG: a line every 30 s, naming LOG, until killed. The sleep is waited for,
# not run in front, so that a kill ends it too and leaves nothing holding
# the output open.
heartbeat() {
  local t=0 nap
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  while true; do
    sleep 30 &
    nap=$!
    wait "$nap"
    t=$((t + 30))
    echo "== $1: running (${t}s; $2)"
  done
}
