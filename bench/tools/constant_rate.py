#!/usr/bin/env python3
"""GETs at a constant rate, open loop: the i-th request is due at start + i/RATE
whether or not the ones before it have been answered, and its latency counts
from when it was due, so that a proxy holding requests back is not flattered.

  constant_rate.py URL RATE SECONDS [--timeout S] [--connections N]

Prints one JSON object: sent; statuses, by code, with "timeout" and "error"
for requests that got no answer; goodput (200s a second); p50_ms and p99_ms
over every answered request. Bounded: RATE * SECONDS requests, each waiting
at most --timeout seconds.
"""
import argparse
import http.client
import json
import queue
import socket
import threading
import time
import urllib.parse


def percentile(sorted_values, fraction):
    if not sorted_values:
        return None
    return round(sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))], 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("url")
    parser.add_argument("rate", type=float)
    parser.add_argument("seconds", type=float)
    parser.add_argument("--timeout", type=float, default=10.0)
    parser.add_argument("--connections", type=int, default=200, help="requests in flight at most")
    args = parser.parse_args()
    url = urllib.parse.urlsplit(args.url)
    target = url.path or "/"

    due_times = queue.Queue()
    results = []  # (status or "timeout"/"error", seconds since due)

    def client():
        connection = None
        while (due := due_times.get()) is not None:
            try:
                connection = connection or http.client.HTTPConnection(url.hostname, url.port, timeout=args.timeout)
                connection.request("GET", target)
                response = connection.getresponse()
                response.read()
                outcome = response.status
                if response.will_close:
                    connection.close()
                    connection = None
            except (OSError, http.client.HTTPException) as error:
                outcome = "timeout" if isinstance(error, socket.timeout) else "error"
                if connection:
                    connection.close()
                connection = None
            results.append((outcome, time.monotonic() - due))

    clients = [threading.Thread(target=client, daemon=True) for _ in range(args.connections)]
    for thread in clients:
        thread.start()
    count = int(args.rate * args.seconds)
    start = time.monotonic()
    for i in range(count):
        due = start + i / args.rate
        time.sleep(max(0.0, due - time.monotonic()))
        due_times.put(due)
    for _ in clients:
        due_times.put(None)
    give_up = time.monotonic() + args.timeout + 5
    for thread in clients:
        thread.join(max(0.0, give_up - time.monotonic()))

    statuses = {}
    for outcome, _ in results:
        statuses[str(outcome)] = statuses.get(str(outcome), 0) + 1
    statuses["unfinished"] = count - len(results)
    latencies = sorted(seconds * 1000 for outcome, seconds in results if isinstance(outcome, int))
    print(json.dumps({
        "sent": count, "statuses": {k: v for k, v in statuses.items() if v}, "seconds": args.seconds,
        "goodput": round(statuses.get("200", 0) / args.seconds, 1),
        "p50_ms": percentile(latencies, 0.50),
        "p99_ms": percentile(latencies, 0.99),
    }))


if __name__ == "__main__":
    main()
