# Sourced by the bench scripts: messages, the processes a script starts
# (each ended by its PID on exit), and reading a process's CPU time.
# Expects: $keep (1 keeps the temporary folder $WORK after the run).

say() { printf '%s\n' "$*" >&2; }
die() { say "bench: $*"; exit 1; }

# --- processes ---------------------------------------------------------------

STARTED_PIDS=()
LAST_PID=""
startedPid() {
    STARTED_PIDS+=("$1")
    LAST_PID=$1
}

# Asks the process to end, then insists after five seconds.
stopPid() {
    local pid=$1 waited
    kill -TERM "$pid" 2>/dev/null || true
    for ((waited = 0; waited < 50; waited++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    local remaining=() p
    for p in "${STARTED_PIDS[@]}"; do [[ $p == "$pid" ]] || remaining+=("$p"); done
    STARTED_PIDS=("${remaining[@]}")
}

cleanup() {
    local pid
    for pid in "${STARTED_PIDS[@]}"; do stopPid "$pid"; done
    if [[ -n ${WORK:-} ]]; then
        if ((keep)); then say "bench: kept $WORK"; else rm -rf "$WORK"; fi
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The CPU time of processes (PIDs, space separated), in clock ticks: user
# plus system, or with "system" as second argument the time spent in the
# kernel on their behalf.
cpuTicks() {
    local pid stat fields total=0
    for pid in $1; do
        stat=$(<"/proc/$pid/stat")
        stat=${stat##*) }  # the fields after the command name, which may hold spaces
        fields=($stat)
        if [[ ${2:-} == system ]]; then total=$((total + fields[12])); else total=$((total + fields[11] + fields[12])); fi
    done
    echo "$total"
}

# The value of key=value in a line of such pairs.
field() { sed -n "s/.*\b$2=\([0-9.]*\).*/\1/p" <<<"$1"; }
