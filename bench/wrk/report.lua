-- One wrk run as one line of key=value pairs for bench/run. With
-- BENCH_POST_BYTES set, every request is a POST of a JSON body of that size.
local postBytes = tonumber(os.getenv("BENCH_POST_BYTES") or "")
if postBytes then
  local head, tail = '{"data":"', '"}'
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = head .. string.rep("x", postBytes - #head - #tail) .. tail
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "REPORT requests=%d bytes=%d duration_us=%d p50_us=%d p99_us=%d socket_errors=%d bad_status=%d\n",
    summary.requests, summary.bytes, summary.duration,
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
