# Sourced by the bench scripts: messages, the processes a script starts
# (each ended by its PID on exit), reading a process's CPU time, and the
# figures bench/run and bench/tls take alike (wrk loads, idle connections),
# recorded one per line for bench/tools/report.js.
# Expects: $keep (1 keeps the temporary folder $WORK after the run); the
# figures also $BENCH, $STARTUP_SECONDS, $duration, $LOAD_CPU and $LOAD_THREADS
# (targets.sh).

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

# Builds CMake targets in `build_dir` (from the repository $REPO) as the
# benchmarks run them: optimised, with the bench tools, without the tests.
buildBench() {
    local build_dir=$1
    shift
    say "building $* in $build_dir"
    mkdir -p "$build_dir"
    cmake -S "$REPO" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DJUNCTION_BENCH=ON -DBUILD_TESTING=OFF >"$build_dir/configure.log" 2>&1 ||
        { cat "$build_dir/configure.log" >&2; die "cmake could not configure $build_dir"; }
    cmake --build "$build_dir" --target "$@"
}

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

# --- figures -----------------------------------------------------------------

CLK_TCK=$(getconf CLK_TCK)

# Clock ticks spread over a number of requests or messages, in µs each.
microsPerItem() {
    awk -v t="$1" -v hz="$CLK_TCK" -v n="$2" 'BEGIN { printf "%.2f", t * 1e6 / hz / n }'
}

# Each figure is a line "round target workload metric value" in $RESULTS.
RESULTS=""
ROUND=0
TARGET=""
record() {
    printf '%s\t%s\t%s\t%s\t%s\n' "$ROUND" "$TARGET" "$1" "$2" "$3" >>"$RESULTS"
}

# curl for the checks; the certificate of a TLS proxy is made for the run.
fetch() { curl -fsS --insecure --max-time 2 "$@"; }

# Waits until the process `pid` answers at `origin` (scheme://127.0.0.1:port);
# shows the end of the logs in `dir` when it does not.
waitForAnswer() {
    local origin=$1 pid=$2 dir=$3 tries
    for ((tries = 0; tries < STARTUP_SECONDS * 10; tries++)); do
        fetch -o /dev/null --max-time 1 "$origin/small" 2>/dev/null && return
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    tail -n 5 "$dir"/*.log >&2 || true
    die "no answer at $origin from process $pid"
}

# A proxy that is up but forwards with the wrong weights would make every
# figure meaningless: 30 requests must split about 20:10 over the backends.
checkWeights() {
    local origin=$1 i a=0 b=0 backend
    for ((i = 0; i < 30; i++)); do
        backend=$(fetch -o /dev/null -D - "$origin/small" | sed -n 's/^[Xx]-[Bb]ackend: *\([ab]\).*/\1/p')
        case $backend in a) a=$((a + 1)) ;; b) b=$((b + 1)) ;; esac
    done
    ((a + b == 30 && a >= 15 && a <= 25)) || die "$TARGET: 30 requests reached backend a $a and b $b times, wanted about 20:10"
}

# One wrk run against `url` (http or https), pinned beside the backends.
# Prints wrk's report line with the proxy's CPU time over the run added as
# cpu_ticks, and the part of it spent in the kernel as system_ticks.
runWrk() {
    local url=$1 conns=$2 seconds=$3 serving=$4 post_bytes=${5:-}
    local before after system_before system_after output report
    before=$(cpuTicks "$serving")
    system_before=$(cpuTicks "$serving" system)
    output=$(BENCH_POST_BYTES=$post_bytes timeout $((seconds + 30)) \
        taskset -c "$LOAD_CPU" wrk -t"$LOAD_THREADS" -c"$conns" -d"${seconds}s" --latency \
        -s "$BENCH/wrk/report.lua" "$url")
    after=$(cpuTicks "$serving")
    system_after=$(cpuTicks "$serving" system)
    report=$(grep '^REPORT ' <<<"$output") || die "wrk printed no report: $output"
    if (($(field "$report" socket_errors) + $(field "$report" bad_status) > 0)); then
        say "bench: $TARGET $url: errors in wrk's report: $report"
    fi
    echo "$report cpu_ticks=$((after - before)) system_ticks=$((system_after - system_before))"
}

# Records req/s (MB/s for the large answer), latency and the proxy's CPU time
# per request of one workload.
measureLoad() {
    local workload=$1 url=$2 conns=$3 serving=$4 post_bytes=${5:-}
    local report requests elapsed_us
    report=$(runWrk "$url" "$conns" "$duration" "$serving" "$post_bytes")
    requests=$(field "$report" requests)
    elapsed_us=$(field "$report" duration_us)
    ((requests > 0)) || die "$TARGET $workload: no request completed"
    local cpu_us system_us rps mbps
    cpu_us=$(microsPerItem "$(field "$report" cpu_ticks)" "$requests")
    system_us=$(microsPerItem "$(field "$report" system_ticks)" "$requests")
    record "$workload" cpu_us "$cpu_us"
    record "$workload" system_us "$system_us"
    if [[ $workload == large ]]; then
        mbps=$(awk -v b="$(field "$report" bytes)" -v us="$elapsed_us" 'BEGIN { printf "%.1f", b / us }')
        record "$workload" mbps "$mbps"
        say "  $workload: $mbps MB/s, $cpu_us µs CPU/req ($system_us in the kernel)"
        return
    fi
    rps=$(awk -v n="$requests" -v us="$elapsed_us" 'BEGIN { printf "%.0f", n * 1e6 / us }')
    record "$workload" rps "$rps"
    say "  $workload: $rps req/s, p50 $(field "$report" p50_us) µs, p99 $(field "$report" p99_us) µs, $cpu_us µs CPU/req ($system_us in the kernel)"
    if [[ $workload != post ]]; then
        record "$workload" p50_us "$(field "$report" p50_us)"
        record "$workload" p99_us "$(field "$report" p99_us)"
    fi
}

# Resident memory per idle keep-alive connection: `count` connections, one
# small GET each, then left open. Options after `count` go to the tool
# (--tls: the connections are TLS).
measureIdleConnections() {
    local workload=$1 port=$2 serving=$3 count=$4 report
    shift 4
    report=$(timeout 90 taskset -c "$LOAD_CPU" node "$BENCH/tools/idle_connections.js" "$@" "$port" "$serving" "$count") ||
        die "$TARGET: idle connections failed"
    local held kib_per_conn
    held=$(field "$report" held)
    ((held == count)) || die "$TARGET: only $held of $count idle connections stayed open"
    kib_per_conn=$(awk -v a="$(field "$report" rss_after_kib)" -v b="$(field "$report" rss_before_kib)" -v n="$held" \
        'BEGIN { printf "%.3f", (a - b) / n }')
    record "$workload" kib_per_conn "$kib_per_conn"
    say "  $workload: $kib_per_conn KiB resident per connection ($report)"
}
