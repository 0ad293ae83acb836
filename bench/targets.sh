# Sourced by the bench scripts: writes the configuration of each process of a run
# into its own folder and starts it. Every process listens on 127.0.0.1 only,
# stays in the foreground (its PID is the one `$!` gives) and is pinned to a
# CPU with taskset: the proxy under test to CPU 0, the event stream backend to
# CPU 2, everything else to CPU 1 (unless BENCH_CPUS says otherwise).
#
# Expects: $WORK (the run's temporary folder), the ports set by assignPorts,
# and $JUNCTION_BIN, $WEBSOCKET_ECHO and $EVENT_STREAMS.

# The nine ports of a run, consecutive after `base`, on 127.0.0.1.
assignPorts() {
    local base=$1
    BACKEND_A_PORT=$((base + 1))
    BACKEND_B_PORT=$((base + 2))
    EVENTS_BACKEND_PORT=$((base + 3))
    PROXY_PORT=$((base + 4))
    PROXY_EVENTS_PORT=$((base + 5))
    WEBSOCKET_BACKEND_PORT=$((base + 6))
    PROXY_WEBSOCKET_PORT=$((base + 7))
    STREAM_BACKEND_PORT=$((base + 8))
    PROXY_STREAM_PORT=$((base + 9))
}

readonly SMALL_BODY_BYTES=100
readonly LARGE_BODY_BYTES=$((1024 * 1024))
# BENCH_CPUS="P L S" moves the three, so that runs on one machine can keep
# out of each other's way.
read -r PROXY_CPU LOAD_CPU STREAM_BACKEND_CPU <<<"${BENCH_CPUS:-0 1 2}"
# Thousands of streams keep their backend busy: away from the load's CPU, so
# that neither delays the other's reads and writes.
readonly PROXY_CPU LOAD_CPU STREAM_BACKEND_CPU

# nginx writes temporary files under its compiled-in prefix unless told
# otherwise; keep them (and its pid file) inside the process's own folder.
nginxPrivatePaths() {
    local dir=$1
    cat <<EOF
pid $dir/nginx.pid;
error_log $dir/error.log warn;
EOF
}

nginxHttpTempPaths() {
    local dir=$1
    cat <<EOF
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
EOF
}

# Each proxy started from the folder `dir` that holds its configuration.
#
# junction reads config.json from its working directory and writes its log,
# one line per forwarding attempt, to standard error; with JUNCTION_ACCESS_LOG=1
# also its access log, a JSON line per request, to access.log there.
# Arguments after `dir`, if any, are a command that runs junction (a profiler
# and its options).
launchJunction() {
    local dir=$1
    shift
    local idle_limits
    read -ra idle_limits <<<"$(junctionIdleLimits)"
    (cd "$dir" && JUNCTION_ADMIN_PASSWORD="${JUNCTION_ADMIN_PASSWORD:-bench-$RANDOM$RANDOM}" \
        exec taskset -c "$PROXY_CPU" "$@" "$JUNCTION_BIN" "${idle_limits[@]}" \
        ${JUNCTION_ACCESS_LOG:+-access-log access.log}) \
        2>"$dir/requests.log" &
    startedPid $!
}

# nginx from dir/nginx.conf, on the proxy's CPU unless another is given;
# arguments after the CPU, if any, are a command that runs nginx.
launchNginx() {
    local dir=$1 cpu=${2:-$PROXY_CPU}
    shift $(($# < 2 ? $# : 2))
    taskset -c "$cpu" "$@" nginx -p "$dir" -c "$dir/nginx.conf" 2>>"$dir/stderr.log" &
    startedPid $!
}

# One thread in the foreground (-db); the log goes to standard output, which
# is a file, one line per request. Arguments after `dir`, if any, are a
# command that runs HAProxy.
launchHaproxy() {
    local dir=$1
    shift
    taskset -c "$PROXY_CPU" "$@" haproxy -db -f "$dir/haproxy.cfg" >"$dir/requests.log" 2>"$dir/stderr.log" &
    startedPid $!
}

# The two backends: one nginx with a server block per port. The small and
# POST answers are literal strings in the configuration; the 1 MiB answer is
# a file read once into the page cache. Each answer names its backend in
# X-Backend so that the 2:1 split can be checked.
writeBackendConfig() {
    local dir=$1
    mkdir -p "$dir/tmp" "$dir/www"
    head -c "$LARGE_BODY_BYTES" /dev/zero | tr '\0' 'x' >"$dir/www/large"
    local small
    small=$(printf '%*s' "$((SMALL_BODY_BYTES - 1))" '' | tr ' ' 's')
    local servers="" name port
    for name in a b; do
        port=$BACKEND_A_PORT
        [[ $name == b ]] && port=$BACKEND_B_PORT
        servers+="
  server {
    listen 127.0.0.1:$port backlog=4096;
    add_header X-Backend $name always;
    location = /small { return 200 \"$small\n\"; }
    location = /large { alias $dir/www/large; }
    location = /post { client_max_body_size 1m; return 200 \"ok\n\"; }
    location = /upload { client_max_body_size 0; return 200 \"ok\n\"; }
  }"
    done
    cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
daemon off;
$(nginxPrivatePaths "$dir")
events { worker_connections 16384; }
http {
$(nginxHttpTempPaths "$dir")
  default_type text/plain;
  access_log off;
  sendfile on;
  open_file_cache max=16;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
$servers
}
EOF
}

startBackend() {
    local dir=$WORK/backend
    writeBackendConfig "$dir"
    launchNginx "$dir" "$LOAD_CPU"
}

# The WebSocket backend: an echo server, one thread.
startWebSocketBackend() {
    mkdir -p "$WORK/websocket-backend"
    taskset -c "$LOAD_CPU" "$WEBSOCKET_ECHO" serve "$WEBSOCKET_BACKEND_PORT" 2>"$WORK/websocket-backend/stderr.log" &
    startedPid $!
}

# The event stream backend: one thread writing every stream's events.
startEventStreamBackend() {
    mkdir -p "$WORK/stream-backend"
    taskset -c "$STREAM_BACKEND_CPU" "$EVENT_STREAMS" serve "$STREAM_BACKEND_PORT" 2>"$WORK/stream-backend/stderr.log" &
    startedPid $!
}

# The idle backend connections junction may keep, 256 per backend and in
# all, passed once `junction -h` lists the options; until then its built-in
# limits apply.
junctionIdleLimits() {
    if [[ $("$JUNCTION_BIN" -h 2>&1) == *-max-idle-per-host* ]]; then
        echo "-max-idle-per-host 256 -max-idle 256"
    fi
}

# nginx serves from its worker, the master's only child; the others serve
# from the process that was started.
servingPid() {
    local target=$1 pid=$2 worker tries
    if [[ $target == nginx || $target == backend ]]; then
        for ((tries = 0; tries < 50; tries++)); do
            worker=$(ps -o pid= --ppid "$pid" | head -n1 | tr -d ' ')
            [[ -n $worker ]] && { echo "$worker"; return; }
            sleep 0.1
        done
        die "no nginx worker under $pid"
    fi
    echo "$pid"
}

# Arguments, if any, are a command that runs junction (see launchJunction).
startJunction() {
    local dir=$WORK/junction
    mkdir -p "$dir"
    cat >"$dir/config.json" <<EOF
{
  "cooldown_seconds": 30,
  "proxy": {},
  "listeners": [
    {
      "listen": "127.0.0.1:$PROXY_PORT",
      "backends": [
        {"url": "http://127.0.0.1:$BACKEND_A_PORT", "weight": 2},
        {"url": "http://127.0.0.1:$BACKEND_B_PORT", "weight": 1}
      ]
    },
    {
      "listen": "127.0.0.1:$PROXY_EVENTS_PORT",
      "backends": [{"url": "http://127.0.0.1:$EVENTS_BACKEND_PORT", "weight": 1}]
    },
    {
      "listen": "127.0.0.1:$PROXY_WEBSOCKET_PORT",
      "backends": [{"url": "http://127.0.0.1:$WEBSOCKET_BACKEND_PORT", "weight": 1}]
    },
    {
      "listen": "127.0.0.1:$PROXY_STREAM_PORT",
      "backends": [{"url": "http://127.0.0.1:$STREAM_BACKEND_PORT", "weight": 1}]
    }
  ]
}
EOF
    launchJunction "$dir" "$@"
}

# One worker process; the access log is written unbuffered, a line per request.
# Arguments, if any, are a command that runs nginx (a profiler and its
# options); nginx then serves from the process it starts (master_process off),
# the one the profiler watches.
startNginx() {
    local dir=$WORK/nginx
    local process_mode=""
    (($#)) && process_mode="master_process off;"
    mkdir -p "$dir/tmp"
    cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
worker_rlimit_nofile 20000;
daemon off;
$process_mode
$(nginxPrivatePaths "$dir")
events { worker_connections 16384; }
http {
$(nginxHttpTempPaths "$dir")
  access_log $dir/access.log;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  client_max_body_size 1m;
  client_body_buffer_size 64k;
  upstream backends {
    server 127.0.0.1:$BACKEND_A_PORT weight=2;
    server 127.0.0.1:$BACKEND_B_PORT weight=1;
    keepalive 64;
    keepalive_requests 100000000;
  }
  upstream events_backend {
    server 127.0.0.1:$EVENTS_BACKEND_PORT;
    keepalive 4;
  }
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  server {
    listen 127.0.0.1:$PROXY_PORT backlog=4096;
    location / { proxy_pass http://backends; }
    location = /upload { client_max_body_size 0; proxy_pass http://backends; }
  }
  server {
    listen 127.0.0.1:$PROXY_EVENTS_PORT;
    location / { proxy_pass http://events_backend; proxy_buffering off; }
  }
  server {
    listen 127.0.0.1:$PROXY_STREAM_PORT backlog=4096;
    location / { proxy_pass http://127.0.0.1:$STREAM_BACKEND_PORT; proxy_buffering off; }
  }
  server {
    listen 127.0.0.1:$PROXY_WEBSOCKET_PORT;
    location / {
      proxy_pass http://127.0.0.1:$WEBSOCKET_BACKEND_PORT;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_read_timeout 600s;
    }
  }
}
EOF
    launchNginx "$dir" "$PROXY_CPU" "$@"
}

# One thread (see launchHaproxy for where the log goes). Arguments, if any,
# are a command that runs HAProxy (a profiler and its options).
startHaproxy() {
    local dir=$WORK/haproxy
    mkdir -p "$dir"
    cat >"$dir/haproxy.cfg" <<EOF
global
  nbthread 1
  maxconn 8000
  log stdout format raw local0

defaults
  mode http
  log global
  option httplog
  maxconn 8000
  timeout connect 5s
  timeout client 600s
  timeout server 600s
  timeout http-keep-alive 600s

frontend requests
  bind 127.0.0.1:$PROXY_PORT
  default_backend backends

backend backends
  balance roundrobin
  server a 127.0.0.1:$BACKEND_A_PORT weight 2
  server b 127.0.0.1:$BACKEND_B_PORT weight 1

# Events are small writes that must leave at once rather than wait for more.
frontend events
  bind 127.0.0.1:$PROXY_EVENTS_PORT
  option http-no-delay
  default_backend events_backend

backend events_backend
  option http-no-delay
  server events 127.0.0.1:$EVENTS_BACKEND_PORT

# Thousands of long-lived event streams, each event sent on at once, as the
# other proxies do.
frontend streams
  bind 127.0.0.1:$PROXY_STREAM_PORT
  option http-no-delay
  default_backend streams_backend

backend streams_backend
  option http-no-delay
  server streams 127.0.0.1:$STREAM_BACKEND_PORT

# WebSocket upgrades are tunnelled by HTTP mode itself.
frontend websocket
  bind 127.0.0.1:$PROXY_WEBSOCKET_PORT
  timeout tunnel 600s
  default_backend websocket_backend

backend websocket_backend
  timeout tunnel 600s
  server websocket 127.0.0.1:$WEBSOCKET_BACKEND_PORT
EOF
    launchHaproxy "$dir" "$@"
}
