#!/usr/bin/env python3
"""The questions that scripts/monitoring-test puts to Prometheus's HTTP API about the alert
rules and the dashboard (the fake upstream services are fake_upstreams.py). Standard library
only.

  wait-query PROM EXPR MIN SECONDS   until EXPR's first sample is at least MIN
  value PROM EXPR                    EXPR's first sample, or nothing
  rules PROM SECONDS                 every rule evaluates; every alert is quiet
  dashboard PROM FILE INSTANCE SECONDS
                                     every dashboard expression gives series
  wait-alert PROM NAME SINCE SECONDS until alert NAME is pending or firing, having become
                                     so at or after SINCE (Unix seconds)
  wait-stale PROM COLLECTOR AGE FAILED_BEFORE SECONDS
                                     until every source of COLLECTOR is older than AGE s and
                                     its failed runs have grown past FAILED_BEFORE
  alerts PROM                        the alerts pending or firing now

PROM is Prometheus's base address. Exit status 1 when the condition was not met, with the
reason on standard error.
"""

import datetime
import json
import re
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

# The alerts that a healthy server, as the check runs it, must not raise: two browsers
# connected, every source fresh, a good clock margin, far from the connection limit, no
# restart. Each with why it is quiet here.
QUIET_WHEN_HEALTHY = {
    "TarnyServerDown": "Prometheus scrapes the server every second",
    "TarnyClockStalled": "a time message every second, none missed",
    "TarnySourceStale": "every fake source answers at once, and the server is younger than "
                        "the alert's 15 minutes",
    "TarnyScreenDark": "two browsers stay connected",
    "TarnyClockMarginLarge": "the fake NTP server gives a margin of 2 ms, measured at start",
    "TarnyConnectionsNearLimit": "a handful of connections, far from the limit",
    "TarnyConnectionsRefused": "a handful of connections, far from the limit",
    "TarnyRestarted": "the server runs once, for the whole check",
}

# Grafana's interval variables, as a dashboard of one-second scrapes would get them.
GRAFANA_INTERVALS = {
    "__rate_interval": "1m",
    "__interval": "15s",
    "__interval_ms": "15000",
    "__range": "5m",
    "__range_s": "300",
    "__range_ms": "300000",
}

# Names of the server's and the process's series in an expression; a recorded series'
# name (level:metric:operation) is not one of them.
METRIC_NAME = re.compile(r"(?<![\w:])((?:tarny|process)_[A-Za-z0-9_]*)(?![\w:])")
# Any text inside quotes, left out when looking for metric names (a label value such as
# "tarny_x" names no series).
QUOTED = re.compile(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'|`[^`]*`')

REQUEST_TIMEOUT = 3


def fail(message):
    print(f"monitoring-check: {message}", file=sys.stderr)
    sys.exit(1)


# ---- Prometheus's API ----


def api(prom, path, **params):
    url = f"{prom}{path}"
    if params:
        url += "?" + urllib.parse.urlencode(params)
    try:
        with urllib.request.urlopen(url, timeout=REQUEST_TIMEOUT) as response:
            document = json.load(response)
    except urllib.error.HTTPError as error:
        # A bad query is answered 400 with the JSON error document.
        try:
            document = json.load(error)
        except ValueError:
            return {"status": "error", "error": f"HTTP {error.code}"}
    except (OSError, ValueError) as error:
        return {"status": "error", "error": str(error)}
    return document


def query(prom, expr):
    """(result list, error text): the error is empty on success."""
    document = api(prom, "/api/v1/query", query=expr)
    if document.get("status") != "success":
        return [], document.get("error", "no status") or "failed"
    data = document["data"]
    if data["resultType"] in ("scalar", "string"):
        return [{"metric": {}, "value": data["result"]}], ""
    return data["result"], ""


def first_value(result):
    if not result:
        return None
    return float(result[0]["value"][1])


def show_series(result, limit=5):
    lines = []
    for series in result[:limit]:
        labels = ",".join(f'{k}="{v}"' for k, v in sorted(series["metric"].items()))
        value = series["value"][1] if "value" in series else series.get("values", [])[-1:]
        lines.append(f"{{{labels}}} {value}")
    if len(result) > limit:
        lines.append(f"... {len(result) - limit} more")
    return "; ".join(lines)


def poll(seconds, attempt, interval=0.5):
    """Calls `attempt` until it returns a true value or `seconds` pass; returns the last
    value."""
    deadline = time.monotonic() + seconds
    while True:
        outcome = attempt()
        if outcome or time.monotonic() >= deadline:
            return outcome
        time.sleep(interval)


def wait_query(prom, expr, minimum, seconds):
    last = {"value": None, "error": ""}

    def attempt():
        result, error = query(prom, expr)
        last["error"] = error
        last["value"] = first_value(result)
        return last["value"] is not None and last["value"] >= minimum

    if not poll(seconds, attempt):
        fail(f"{expr} did not reach {minimum} within {seconds} s "
             f"(last: {last['value']}{', ' + last['error'] if last['error'] else ''})")
    print(f"{expr} = {last['value']:g}")


def print_value(prom, expr):
    result, error = query(prom, expr)
    if error:
        fail(f"{expr}: {error}")
    value = first_value(result)
    print("" if value is None else f"{value:g}")


def metric_names(prom):
    document = api(prom, "/api/v1/label/__name__/values")
    if document.get("status") != "success":
        fail(f"the metric names: {document.get('error')}")
    return set(document["data"])


def names_in(expr):
    return set(METRIC_NAME.findall(QUOTED.sub('""', expr)))


def all_rules(prom):
    document = api(prom, "/api/v1/rules")
    if document.get("status") != "success":
        fail(f"/api/v1/rules: {document.get('error')}")
    return [rule for group in document["data"]["groups"] for rule in group["rules"]]


def check_rules(prom, seconds):
    deadline = time.monotonic() + seconds

    def evaluated():
        rules = all_rules(prom)
        return rules if rules and all(r["health"] != "unknown" for r in rules) else None

    rules = poll(seconds, evaluated) or all_rules(prom)
    if not rules:
        fail("Prometheus has loaded no rules")
    problems = []
    for rule in rules:
        if rule["health"] != "ok":
            problems.append(f"rule {rule['name']}: health {rule['health']}: "
                            f"{rule.get('lastError') or 'not evaluated yet'}")
    known = metric_names(prom)
    alerts = []
    for rule in rules:
        kind = "alert" if rule["type"] == "alerting" else "record"
        _, error = query(prom, rule["query"])
        if error:
            problems.append(f"{kind} {rule['name']}: {rule['query']}: {error}")
            continue
        # A misspelt series name would leave an alert quiet for ever.
        missing = sorted(n for n in names_in(rule["query"]) if n not in known)
        if missing:
            problems.append(f"{kind} {rule['name']} reads series the server does not expose: "
                            f"{', '.join(missing)}")
        if kind == "alert":
            alerts.append(rule)
        else:
            print(f"record {rule['name']}: evaluates")
    for rule in alerts:
        if rule["name"] not in QUIET_WHEN_HEALTHY:
            problems.append(f"alert {rule['name']} is not in this check's table of alerts that "
                            "are quiet when healthy (scripts/lib/prometheus_check.py): say there "
                            "why it is quiet in this run")
    # A rule may take a while to settle (a margin that is unknown before the first measurement,
    # a rate that needs two samples): each gets until the deadline.
    for rule in alerts:
        outcome = {"result": [], "error": ""}

        def quiet(rule=rule, outcome=outcome):
            outcome["result"], outcome["error"] = query(prom, rule["query"])
            # A query that fails fails again: no use waiting.
            return outcome["error"] or not outcome["result"]

        if poll(max(0.0, deadline - time.monotonic()), quiet) and not outcome["error"]:
            why = QUIET_WHEN_HEALTHY.get(rule["name"], "")
            print(f"alert {rule['name']}: quiet{' (' + why + ')' if why else ''}")
        elif outcome["error"]:
            problems.append(f"alert {rule['name']}: {outcome['error']}")
        else:
            problems.append(f"alert {rule['name']} is not quiet on a healthy server: "
                            f"{rule['query']} gives {show_series(outcome['result'])}")
    if problems:
        fail("the rules:\n  " + "\n  ".join(problems))
    print(f"{len(rules)} rules evaluate, {len(alerts)} alerts quiet")


def dashboard_panels(panels):
    for panel in panels or []:
        yield panel
        # A collapsed row carries its panels inside it.
        yield from dashboard_panels(panel.get("panels"))


def substitute(expr, variables):
    def replace(match):
        name = match.group(1) or match.group(2) or match.group(3)
        if name not in variables:
            raise KeyError(name)
        return variables[name]

    # $name, ${name} (also ${name:format}) and [[name]]
    return re.sub(r"\$\{(\w+)(?::\w+)?\}|\[\[(\w+)\]\]|\$(\w+)", replace, expr)


def variable_query(variable):
    """The PromQL for a query variable's values: label_values(METRIC, LABEL) becomes
    group by (LABEL) (METRIC); label_values(LABEL) every series that has LABEL."""
    text = variable.get("query")
    if isinstance(text, dict):
        text = text.get("query", "")
    text = (text or variable.get("definition") or "").strip()
    match = re.fullmatch(r"label_values\(\s*(.*?)\s*,\s*(\w+)\s*\)", text, re.S)
    if match:
        return text, f"group by ({match.group(2)}) ({match.group(1)})", match.group(2)
    match = re.fullmatch(r"label_values\(\s*(\w+)\s*\)", text)
    if match:
        label = match.group(1)
        return text, f'group by ({label}) ({{{label}!=""}})', label
    match = re.fullmatch(r"query_result\((.*)\)", text, re.S)
    if match:
        return text, match.group(1), None
    return text, None, None


def check_dashboard(prom, path, instance, seconds):
    with open(path, encoding="utf-8") as f:
        dashboard = json.load(f)
    deadline = time.monotonic() + seconds
    variables = dict(GRAFANA_INTERVALS)
    variables["instance"] = instance
    variables["job"] = "tarny-server"
    expressions = []  # (where, original, PromQL)
    problems = []
    for variable in dashboard.get("templating", {}).get("list", []):
        name = variable.get("name", "")
        if variable.get("type") == "datasource":
            variables.setdefault(name, "prometheus")
            continue
        if variable.get("type") != "query":
            continue
        text, promql, label = variable_query(variable)
        if promql is None:
            problems.append(f"variable {name}: cannot read its query {text!r}")
            continue
        expressions.append((f"variable {name}", text, promql))
        if name not in variables and label:
            # Any value the server has: the first one Prometheus gives.
            result, error = query(prom, promql)
            if result and not error:
                variables[name] = result[0]["metric"].get(label, "")
    for panel in dashboard_panels(dashboard.get("panels")):
        title = panel.get("title") or f"panel {panel.get('id')}"
        for target in panel.get("targets") or []:
            expr = target.get("expr")
            if not expr:
                continue
            where = f"{title} [{target.get('refId', '?')}]"
            try:
                expressions.append((where, expr, substitute(expr, variables)))
            except KeyError as error:
                problems.append(f"{where}: {expr}: unknown variable ${error.args[0]}")
    if not expressions:
        fail(f"{path}: no expressions found")
    for where, original, promql in expressions:
        outcome = {"result": [], "error": ""}

        def has_series(promql=promql, outcome=outcome):
            outcome["result"], outcome["error"] = query(prom, promql)
            return outcome["error"] or outcome["result"]

        # A rate needs two samples in its window: each expression gets until the deadline.
        poll(max(0.0, deadline - time.monotonic()), has_series)
        shown = promql if promql == original else f"{promql}  (from {original})"
        if outcome["error"]:
            problems.append(f"{where}: {shown}: {outcome['error']}")
        elif not outcome["result"]:
            problems.append(f"{where}: {shown}: no series")
        else:
            print(f"{len(outcome['result']):3d} series  {where}: {shown}")
    if problems:
        fail("the dashboard:\n  " + "\n  ".join(problems))
    print(f"{len(expressions)} dashboard expressions give series")


def active_alerts(prom):
    document = api(prom, "/api/v1/alerts")
    if document.get("status") != "success":
        return None
    return document["data"]["alerts"]


def describe_alert(alert):
    labels = alert["labels"]
    others = ",".join(f'{k}="{v}"' for k, v in sorted(labels.items()) if k != "alertname")
    return (f"{labels.get('alertname')}{{{others}}} {alert['state']} since "
            f"{alert.get('activeAt', '?')} value {alert.get('value', '?')}")


def active_since(alert):
    """When the alert became active, in Unix seconds (Prometheus gives nanoseconds, which
    Python's parser does not take)."""
    text = re.sub(r"(\.\d{6})\d*", r"\1", alert.get("activeAt", ""))
    try:
        return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()
    except ValueError:
        return None


def wait_alert(prom, name, since, seconds):
    """Waits for alert NAME to become pending or firing at or after `since` (Unix seconds): one
    that was active before says nothing about what happened since."""
    earlier = []

    def seen():
        alerts = [a for a in active_alerts(prom) or []
                  if a["labels"].get("alertname") == name and a["state"] in ("pending", "firing")]
        earlier[:] = [a for a in alerts if (active_since(a) or 0) < since]
        # One active since before stays so: no use waiting for it to start anew.
        return [a for a in alerts if a not in earlier] or bool(earlier)

    found = poll(seconds, seen)
    if not found or found is True:
        if earlier:
            fail(f"alert {name} was already active before the event it should tell: "
                 f"{'; '.join(describe_alert(a) for a in earlier)}")
        now = [describe_alert(a) for a in active_alerts(prom) or []]
        fail(f"alert {name} was neither pending nor firing within {seconds:g} s "
             f"(alerts now: {'; '.join(now) or 'none'})")
    for alert in found:
        print(f"{describe_alert(alert)} ({active_since(alert) - since:+.1f} s)")


def wait_stale(prom, collector, age, failed_before, seconds):
    ages_expr = f'time() - tarny_source_last_success_timestamp_seconds{{collector="{collector}"}}'
    failed_expr = (f'sum(tarny_collector_runs_total{{collector="{collector}",'
                   f'outcome="failed"}})')
    last = {"ages": [], "failed": None, "error": ""}

    def aged():
        last["ages"], last["error"] = query(prom, ages_expr)
        failed, error = query(prom, failed_expr)
        last["error"] = last["error"] or error
        last["failed"] = first_value(failed)
        return (last["ages"] and all(float(s["value"][1]) > age for s in last["ages"])
                and last["failed"] is not None and last["failed"] > failed_before)

    ok = poll(seconds, aged)
    for series in last["ages"]:
        labels = ",".join(f'{k}="{v}"' for k, v in sorted(series["metric"].items()))
        print(f"age {{{labels}}} {float(series['value'][1]):.1f} s")
    print(f"failed {collector} runs: {failed_before:g} before, {last['failed']} now")
    if not ok:
        fail(f"the {collector} sources did not age past {age} s with failed runs within "
             f"{seconds} s{' (' + last['error'] + ')' if last['error'] else ''}")


def print_alerts(prom):
    alerts = active_alerts(prom)
    if alerts is None:
        fail("/api/v1/alerts did not answer")
    for alert in alerts:
        print(describe_alert(alert))


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    command, args = argv[1], argv[2:]
    if command == "wait-query" and len(args) == 4:
        wait_query(args[0], args[1], float(args[2]), float(args[3]))
    elif command == "value" and len(args) == 2:
        print_value(args[0], args[1])
    elif command == "rules" and len(args) == 2:
        check_rules(args[0], float(args[1]))
    elif command == "dashboard" and len(args) == 4:
        check_dashboard(args[0], args[1], args[2], float(args[3]))
    elif command == "wait-alert" and len(args) == 4:
        wait_alert(args[0], args[1], float(args[2]), float(args[3]))
    elif command == "wait-stale" and len(args) == 5:
        wait_stale(args[0], args[1], float(args[2]), float(args[3]), float(args[4]))
    elif command == "alerts" and len(args) == 1:
        print_alerts(args[0])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except KeyboardInterrupt:
        sys.exit(130)
