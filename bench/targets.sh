# Sourced by the bench scripts: writes the configuration of each process of a run
# into its own folder and starts it. Every process listens on 127.0.0.1 only,
# stays in the foreground (its PID is the one `$!` gives) and is pinned to a
# CPU with taskset: the proxy under test to CPU 0, the event stream backend to
# CPU 2, everything else to CPU 1 (unless BENCH_CPUS says otherwise).
#
# Expects: $WORK (the run's temporary folder), the ports set by assignPorts,
# and $JUNCTION_BIN, $WEBSOCKET_ECHO and $EVENT_STREAMS.
#
# With $PROXY_TLS_CERT and $PROXY_TLS_KEY set (PEM files, see makeCertificate),
# each proxy's request listener on $PROXY_PORT speaks TLS and offers HTTP/2 and
# HTTP/1.1 by ALPN; its other listeners stay plain.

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

# Dies when one of them is taken on this machine already.
requireFreePorts() {
    local port
    for port in "$BACKEND_A_PORT" "$BACKEND_B_PORT" "$EVENTS_BACKEND_PORT" "$PROXY_PORT" "$PROXY_EVENTS_PORT" \
        "$WEBSOCKET_BACKEND_PORT" "$PROXY_WEBSOCKET_PORT" "$STREAM_BACKEND_PORT" "$PROXY_STREAM_PORT"; do
        [[ -z $(ss -Hltn "sport = :$port") ]] || die "port $port on this machine is in use (try --port-base)"
    done
}

# An authority and a certificate for 127.0.0.1 that it signs, both ECDSA
# P-256, made for the run: dir/ca.pem, dir/server.pem and dir/server.key.
makeCertificate() {
    local dir=$1
    mkdir -p "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -keyout "$dir/ca.key" -out "$dir/ca.pem" -subj /CN=bench-ca 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$dir/server.key" -out "$dir/server.csr" -subj /CN=127.0.0.1 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\n' >"$dir/server.ext"
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
        -days 2 -out "$dir/server.pem" -extfile "$dir/server.ext" 2>/dev/null
}

readonly SMALL_BODY_BYTES=100
readonly LARGE_BODY_BYTES=$((1024 * 1024))
# BENCH_CPUS="P L S" moves the three, so that runs on one machine can keep
# out of each other's way. P and L may be lists ("2-5" or "2,3,4,5"): every
# proxy then runs a worker per CPU of P, and wrk and the backends a thread or
# process per CPU of L.
read -r PROXY_CPU LOAD_CPU STREAM_BACKEND_CPU <<<"${BENCH_CPUS:-0 1 2}"
# Thousands of streams keep their backend busy: away from the load's CPU, so
# that neither delays the other's reads and writes.
readonly PROXY_CPU LOAD_CPU STREAM_BACKEND_CPU

# nginx with several workers spreads new connections over them with a
# listening socket each, as it would be set up for speed; with one, as it is.
listenSpread() { ((PROXY_WORKERS > 1)) && echo " reuseport"; }

# How many CPUs a taskset list names.
cpuCount() {
    local count=0 part
    local IFS=,
    for part in $1; do
        if [[ $part == *-* ]]; then count=$((count + ${part#*-} - ${part%-*} + 1)); else count=$((count + 1)); fi
    done
    echo "$count"
}
PROXY_WORKERS=$(cpuCount "$PROXY_CPU")
LOAD_THREADS=$(cpuCount "$LOAD_CPU")
readonly PROXY_WORKERS LOAD_THREADS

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

# In the foreground (-db); the log goes to standard output, which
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
worker_processes $LOAD_THREADS;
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
# all (or $BACKEND_IDLE_CONNECTIONS, which nginx keeps too), passed once
# `junction -h` lists the options; until then its built-in limits apply.
junctionIdleLimits() {
    if [[ $("$JUNCTION_BIN" -h 2>&1) == *-max-idle-per-host* ]]; then
        echo "-max-idle-per-host ${BACKEND_IDLE_CONNECTIONS:-256} -max-idle ${BACKEND_IDLE_CONNECTIONS:-256}"
    fi
}

# nginx serves from its workers, the master's children (their PIDs, space
# separated, once all have started); the others serve from the process that
# was started.
servingPid() {
    local target=$1 pid=$2 workers tries expected=$PROXY_WORKERS
    [[ $target == backend ]] && expected=$LOAD_THREADS
    if [[ $target == nginx || $target == backend ]]; then
        for ((tries = 0; tries < 50; tries++)); do
            workers=$(ps -o pid= --ppid "$pid" | tr -s ' \n' ' ')
            workers=${workers# }
            workers=${workers% }
            (($(wc -w <<<"$workers") >= expected)) && { echo "$workers"; return; }
            sleep 0.1
        done
        die "not all nginx workers started under $pid"
    fi
    echo "$pid"
}

# The request listener's TLS member, when the run has a certificate.
junctionTls() {
    [[ -n ${PROXY_TLS_CERT:-} ]] || return 0
    printf '\n      "tls": {"cert_file": "%s", "key_file": "%s"},' "$PROXY_TLS_CERT" "$PROXY_TLS_KEY"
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
      "listen": "127.0.0.1:$PROXY_PORT",$(junctionTls)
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

# The certificate of the TLS listener, when the run has one; nginx 1.22 leaves
# TLS 1.3 out of its default protocols.
nginxTls() {
    [[ -n ${PROXY_TLS_CERT:-} ]] || return 0
    cat <<EOF
  ssl_certificate $PROXY_TLS_CERT;
  ssl_certificate_key $PROXY_TLS_KEY;
  ssl_protocols TLSv1.2 TLSv1.3;
EOF
}

# A worker process per proxy CPU; the access log is written unbuffered, a line per request.
# Arguments, if any, are a command that runs nginx (a profiler and its
# options); nginx then serves from the process it starts (master_process off),
# the one the profiler watches.
startNginx() {
    local dir=$WORK/nginx
    local process_mode=""
    (($#)) && process_mode="master_process off;"
    mkdir -p "$dir/tmp"
    cat >"$dir/nginx.conf" <<EOF
worker_processes $PROXY_WORKERS;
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
$(nginxTls)
  upstream backends {
    server 127.0.0.1:$BACKEND_A_PORT weight=2;
    server 127.0.0.1:$BACKEND_B_PORT weight=1;
    keepalive ${BACKEND_IDLE_CONNECTIONS:-64};
    keepalive_requests 100000000;
  }
  upstream events_backend {
    server 127.0.0.1:$EVENTS_BACKEND_PORT;
    keepalive 4;
  }
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  server {
    listen 127.0.0.1:$PROXY_PORT${PROXY_TLS_CERT:+ ssl http2} backlog=4096$(listenSpread);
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

# A thread per proxy CPU (see launchHaproxy for where the log goes). Arguments, if any,
# are a command that runs HAProxy (a profiler and its options).
startHaproxy() {
    local dir=$WORK/haproxy
    mkdir -p "$dir"
    # HAProxy reads the certificate and its key from one file.
    [[ -z ${PROXY_TLS_CERT:-} ]] || cat "$PROXY_TLS_CERT" "$PROXY_TLS_KEY" >"$dir/server.pem"
    cat >"$dir/haproxy.cfg" <<EOF
global
  nbthread $PROXY_WORKERS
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
  bind 127.0.0.1:$PROXY_PORT${PROXY_TLS_CERT:+ ssl crt $dir/server.pem alpn h2,http/1.1}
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
