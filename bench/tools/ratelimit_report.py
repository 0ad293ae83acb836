#!/usr/bin/env python3
"""The tables of bench/ratelimit from its results (one JSON object a line:
scenario, target, rate, the API's ports, the clients' figures and the API's
counters), then junction's goals.

  ratelimit_report.py RESULTS KEY_RATE
"""
import json
import sys

NAMES = {"junction": "junction", "nginx": "nginx", "haproxy": "HAProxy",
         "junction-rotation": "junction rotation", "junction-least_requests": "junction least_requests",
         "nginx-least_conn": "nginx least_conn", "haproxy-leastconn": "HAProxy leastconn"}
SHOWN_STATUSES = ("200", "429", "502", "503")
SLOW_FIGURES = ("clients got 200", "clients got another answer or none", "p50 ms", "p99 ms", "API calls per key")


def keys_of(run):
    return [run["api"].get(f"port {port}", {}) for port in run["ports"]]


def other_answers(run):
    return sum(n for status, n in run["client"]["statuses"].items() if status not in SHOWN_STATUSES)


def figures(run):
    client, keys = run["client"], keys_of(run)
    rows = {f"clients got {status}": client["statuses"].get(status, 0) for status in SHOWN_STATUSES}
    rows["clients got another answer or none"] = other_answers(run)
    rows["goodput /s"] = client["goodput"]
    rows["p50 ms"] = client["p50_ms"]
    rows["p99 ms"] = client["p99_ms"]
    rows["API calls per key"] = " / ".join(str(key.get("calls", 0)) for key in keys)
    rows["API calls answered 429"] = sum(key.get("limited", 0) for key in keys)
    rows["API calls during a rest it announced"] = sum(key.get("calls_in_rests", 0) for key in keys)
    rows["API most calls in one rest"] = max(key.get("max_calls_in_a_rest", 0) for key in keys)
    return rows


def table(title, runs, group, shown=None):
    targets = list(dict.fromkeys(run["target"] for run in runs))
    groups = list(dict.fromkeys(group(run) for run in runs))
    by = {(group(run), run["target"]): figures(run) for run in runs}
    lines = [f"### {title}", "", "| | figure | " + " | ".join(NAMES[t] for t in targets) + " |",
             "|---|---|" + "---|" * len(targets)]
    for g in groups:
        for figure in shown or next(iter(by.values())):
            cells = [by.get((g, t), {}).get(figure, "") for t in targets]
            lines.append(f"| {g} | {figure} | " + " | ".join(str(c) for c in cells) + " |")
    return lines


def goal(met, text):
    return f"- {'met' if met else 'MISSED'}: {text}"


def limited_goals(runs, allowed, rates):
    at = {(run["rate"], run["target"]): figures(run) for run in runs}
    under, over = rates[0], rates[-1]
    lines = []
    if (under, "junction") in at:
        seen = at[under, "junction"]["clients got 429"]
        lines.append(goal(seen == 0, f"{under}/s: no 429 reaches a client, {seen} did"))
    if (over, "junction") in at:
        goodput, most = at[over, "junction"]["goodput /s"], at[over, "junction"]["API most calls in one rest"]
        lines.append(goal(goodput >= 0.95 * allowed, f"{over}/s: goodput ≥ {0.95 * allowed:g}/s (0.95 of {allowed:g}), is {goodput}"))
        lines.append(goal(most <= 1, f"{over}/s: at most one call per key per rest, the most was {most}"))
    for rate in rates:
        if (rate, "junction") not in at:
            continue
        # A key is limited from the 429 that says so until the time it names;
        # the 429 itself is how any client learns it, so it is not counted.
        limited = "API calls during a rest it announced"
        mine = at[rate, "junction"][limited]
        peers = {t: at[rate, t][limited] for t in ("nginx", "haproxy") if (rate, t) in at}
        if peers:
            said = ", ".join(f"{NAMES[t]} {n}" for t, n in peers.items())
            lines.append(goal(mine == 0 or all(mine < n for n in peers.values()),
                              f"{rate}/s: fewer calls to limited keys (during their rests) than every peer ({said}) or none, is {mine}"))
        bad_gateway = at[rate, "junction"]["clients got 502"]
        lines.append(goal(bad_gateway == 0, f"{rate}/s: no 502 reaches a client, {bad_gateway} did"))
    return lines


def slow_goals(runs):
    p99 = {run["target"]: run["client"]["p99_ms"] for run in runs}
    rotation, least = p99.get("junction-rotation"), p99.get("junction-least_requests")
    if rotation is None or least is None:
        return []
    return [goal(least <= 0.5 * rotation, f"least_requests p99 ≤ 0.5× rotation's ({rotation} ms), is {least} ms")]


def main():
    results_file, key_rate = sys.argv[1], float(sys.argv[2])
    with open(results_file) as results:
        runs = [json.loads(line) for line in results if line.strip()]
    out = []
    limited = [run for run in runs if run["scenario"] == "limited"]
    if limited:
        allowed = key_rate * len(limited[0]["ports"])
        mode = next(iter(limited[0]["api"].values()), {}).get("mode", "?")
        rates = sorted({run["rate"] for run in limited})
        out += table(f"limited: {len(limited[0]['ports'])} keys of {key_rate:g}/s each ({allowed:g}/s in all), "
                     f"429 waits as {mode}", limited, lambda run: f"{run['rate']}/s")
        out += ["", "junction goals:"] + limited_goals(limited, allowed, rates) + [""]
    slow = [run for run in runs if run["scenario"] == "slow"]
    if slow:
        out += table("slow: two keys, one ten times slower (calls per key: fast / slow)", slow,
                     lambda run: f"{run['rate']}/s", SLOW_FIGURES)
        out += ["", "junction goals:"] + slow_goals(slow)
    print("\n".join(out))


if __name__ == "__main__":
    main()
