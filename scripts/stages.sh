# Sourced by scripts/test: stages that run side by side, each with its output
# in its own log under $logs (set by the caller), a heartbeat on the screen,
# and results taken from each stage's own files, never from how the shell
# reaps its children (a shell with job control, under a terminal whose
# session it leads, may have reaped and forgotten a job that `wait` is then
# asked about).
begin=${begin:-$(date +%s)}
heartbeat=${heartbeat:-20}

say() { printf '[%4ds] %s\n' "$(($(date +%s) - begin))" "$*"; }

# stage NAME COMMAND...: runs the command with its output in NAME's log.
stage() {
  local name=$1 log=$logs/$1.log start status=0
  shift
  start=$(date +%s)
  echo "$start" >"$logs/$name.running"
  say "start $name"
  # The subshell keeps set -e, which an "||" would suspend.
  set +e
  (set -e; "$@") >"$log" 2>&1 </dev/null
  status=$?
  set -e
  local took=$(($(date +%s) - start))
  rm -f "$logs/$name.running"
  if [ "$status" -eq 0 ]; then
    echo "$took" >"$logs/$name.passed"
    say "passed $name in ${took}s"
  else
    echo "$took" >"$logs/$name.failed"
    say "FAILED $name after ${took}s (status $status); the end of $log:"
    tail -n 40 "$log" | sed 's/\x1b\[[0-9;]*m//g; s/^/    /'
  fi
  return "$status"
}

# Each chain runs as a job of its own, in a process group of its own, so a
# Ctrl+C at the terminal reaches this shell alone; it interrupts every stage,
# which lets pytest stop its servers, and ends what is left after 10 s.
set -m
started_pids=()
any_stage_left() {
  local pid
  for pid in "${started_pids[@]}"; do
    if kill -0 -- "-$pid" 2>/dev/null; then return 0; fi
  done
  return 1
}
stop_stages() {
  trap - INT TERM
  say "interrupted: stopping every stage"
  local signal pid
  for signal in INT TERM KILL; do
    for pid in "${started_pids[@]}"; do kill -"$signal" -- "-$pid" 2>/dev/null || true; done
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      any_stage_left || exit 130
      sleep 1
    done
  done
  exit 130
}
trap stop_stages INT TERM

# run_chain CHAIN: runs the chain and leaves its status in CHAIN's status
# file, written by the chain itself as its last act.
run_chain() {
  local status=0
  "$1" || status=$?
  echo "$status" >"$logs/$1.status"
}

# Runs each chain (a function that runs stages in order) in the background
# and waits for all, saying every $heartbeat seconds which stages still run
# and what each is doing. A chain passed when its status file says 0; one
# that left none (killed) failed.
side_by_side() {
  local pids=() chain
  for chain in "$@"; do
    rm -f "$logs/$chain.status"
    run_chain "$chain" &
    pids+=("$!")
    started_pids+=("$!")
  done
  local next=$(($(date +%s) + heartbeat)) running pid marker now
  while :; do
    running=0
    for pid in "${pids[@]}"; do
      if kill -0 "$pid" 2>/dev/null; then running=1; fi
    done
    [ "$running" -eq 1 ] || break
    now=$(date +%s)
    if [ "$now" -ge "$next" ]; then
      for marker in "$logs"/*.running; do
        # A stage that ends meanwhile takes its marker away.
        local began name=${marker##*/}
        began=$(cat "$marker" 2>/dev/null) || continue
        [ -n "$began" ] || continue
        name=${name%.running}
        say "  $name running for $((now - began))s: $(doing "$logs/$name.log")"
      done
      next=$((now + heartbeat))
    fi
    sleep 1
  done
  wait 2>/dev/null || true  # reaps what is left; the results are in the files
  local failed=0 result
  for chain in "$@"; do
    result=$(cat "$logs/$chain.status" 2>/dev/null || true)
    [ "$result" = 0 ] && continue
    failed=1
    [ -n "$result" ] || say "FAILED $chain: it ended without leaving its status"
  done
  return "$failed"
}

# The last line of a log, without colours, carriage-return progress or
# excess length.
last_line() {
  [ -s "$1" ] || { echo "(nothing logged yet)"; return; }
  tail -c 2000 "$1" | tr '\r' '\n' | sed 's/\x1b\[[0-9;]*[A-Za-z]//g' | grep -v '^[[:space:]]*$' |
    tail -n 1 | cut -c 1-100
}

# What a stage is doing: the last line of its log, or, when that line names
# the log of a step it runs (scripts/step.sh's lines do), that log's name
# and last line, which change as the step goes on.
doing() {
  local line sub
  line=$(last_line "$1")
  sub=$(printf '%s\n' "$line" | grep -o '[^ ():;]*\.log' | tail -n 1 || true)
  if [ -n "$sub" ] && [ -f "$sub" ]; then
    echo "${sub##*/}: $(last_line "$sub")"
  else
    echo "$line"
  fi
}
