"""Runs the monitoring files of docs/monitoring/ against the built server and a real Prometheus.

Usage: monitoring_test.py SERVER_BINARY EXAMPLE_DEFINITIONS MONITORING_DIR

promtool checks the rules and the scrape configuration; Prometheus (on loopback) then scrapes
the server's metrics port with that configuration and evaluates those rules, and its query API
must hold every series the server exports, the alert of a burst of wrong keys and, once the
server is gone, the alert of a service that is down. Every query of the Grafana dashboard must
name series the server exports and be one that Prometheus answers.
"""
import json
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request
from pathlib import Path

from ops_support import (RunningServer, end_group, example_definitions, free_port, fresh_key,
                         spawn, wait_accepting)

SERVER, EXAMPLE, MONITORING = sys.argv[1:4]
MONITORING = Path(MONITORING).resolve()
RULES = MONITORING / "corvane-alerts.yml"
SCRAPE_CONFIG = MONITORING / "prometheus.yml"
DASHBOARD = MONITORING / "corvane-dashboard.json"
PROMETHEUS = shutil.which("prometheus", path="/usr/bin:/usr/sbin")
PROMTOOL = shutil.which("promtool", path="/usr/bin:/usr/sbin")
DOC_METRICS_PORT = "9720"
# Generous: Prometheus evaluates every second here, but a loaded machine is slow.
QUERY_DEADLINE_SECONDS = 90
# Series Prometheus makes of each scrape itself.
PROMETHEUS_SERIES = {"up"}
WRONG_KEYS_SENT = 60


def exported_series(metrics_text):
    """Names of the families the metrics text declares."""
    return set(re.findall(r"^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) ", metrics_text, re.MULTILINE))


def dashboard_queries():
    """(panel title, query) of every target of the dashboard."""
    dashboard = json.loads(DASHBOARD.read_text())
    return [(panel["title"], target["expr"]) for panel in dashboard["panels"]
            for target in panel.get("targets", [])]


def named_series(query):
    """The series names a PromQL query reads: identifiers that are neither functions,
    keywords, label names nor quoted."""
    unquoted = re.sub(r'"[^"]*"', '""', query)
    unlabelled = re.sub(r"\{[^}]*\}|\[[^\]]*\]", "", unquoted)
    without_grouping = re.sub(r"\b(by|without)\s*\([^)]*\)", "", unlabelled)
    names = set()
    for match in re.finditer(r"\b([a-zA-Z_:][a-zA-Z0-9_:]*)\b(\s*\()?", without_grouping):
        if match.group(2):
            continue  # a function
        if match.group(1) in {"and", "or", "unless", "offset", "bool", "on", "ignoring"}:
            continue
        names.add(match.group(1))
    return names


class PrometheusServer:
    """Prometheus on a loopback port with a configuration file, stopped as its documentation
    says: SIGTERM, then a wait until it has shut down."""

    def __init__(self, config_text):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = Path(self._dir.name)
        config = self.dir / "prometheus.yml"
        config.write_text(config_text)
        self.port = free_port()
        self.log_path = self.dir / "prometheus.log"
        with open(self.log_path, "wb") as log:
            self.process = spawn(
                [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={self.dir / 'data'}",
                 f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
                stdout=log, stderr=log)
        if not wait_accepting(self.port, self.process):
            raise AssertionError(f"prometheus did not start:\n{self.log()}")

    def log(self):
        return self.log_path.read_text(errors="replace")

    def api(self, path, **params):
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=30) as answer:
            reply = json.loads(answer.read())
        if reply.get("status") != "success":
            raise AssertionError(f"prometheus refused {path} {params}: {reply}")
        return reply["data"]

    def query(self, promql):
        """The instant vector of a query."""
        data = self.api("query", query=promql)
        if data["resultType"] != "vector":
            raise AssertionError(f"{promql}: a {data['resultType']}, not a vector")
        return data["result"]

    def await_query(self, promql, why):
        """The first non-empty answer to the query within the deadline."""
        deadline = time.monotonic() + QUERY_DEADLINE_SECONDS
        while time.monotonic() < deadline:
            result = self.query(promql)
            if result:
                return result
            time.sleep(0.2)
        raise AssertionError(f"prometheus never answered {promql} ({why}):\n{self.log()}")

    def stop(self):
        end_group(self.process, signal.SIGTERM)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            self.stop()
        finally:
            self._dir.cleanup()


def test_config(metrics_port):
    """The docs' scrape configuration, pointed at the test's server, with its rules file by
    full path and every interval one second."""
    text = SCRAPE_CONFIG.read_text()
    for doc_text, test_text in ((f'"127.0.0.1:{DOC_METRICS_PORT}"', f'"127.0.0.1:{metrics_port}"'),
                                (f"- {RULES.name}", f"- {RULES}"),
                                ("scrape_interval: 15s", "scrape_interval: 1s"),
                                ("evaluation_interval: 15s", "evaluation_interval: 1s")):
        if doc_text not in text:
            raise AssertionError(f"{SCRAPE_CONFIG.name} no longer holds {doc_text}")
        text = text.replace(doc_text, test_text)
    return text


class MonitoringTest(unittest.TestCase):
    def setUp(self):
        for program in (PROMETHEUS, PROMTOOL):
            if not program:
                self.fail("missing prometheus or promtool: run scripts/install-deps monitoring")

    def test_promtool_accepts_the_rules_and_the_configuration(self):
        for command in (["check", "rules", str(RULES)], ["check", "config", str(SCRAPE_CONFIG)]):
            with self.subTest(command[1]):
                result = subprocess.run([PROMTOOL, *command], capture_output=True, text=True,
                                        timeout=60, cwd=MONITORING)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_prometheus_scrapes_every_series_and_fires_the_alerts(self):
        key = fresh_key()
        with RunningServer(SERVER, example_definitions(EXAMPLE, key), metrics=True) as server, \
                PrometheusServer(test_config(server.metrics_port)) as prometheus:
            with urllib.request.urlopen(f"http://127.0.0.1:{server.metrics_port}/metrics",
                                        timeout=10) as answer:
                exported = exported_series(answer.read().decode())
            self.assertIn("corvane_key_refusals_total", exported)
            up = prometheus.await_query('up{job="corvane-server"} == 1', "the first scrape")
            self.assertEqual(len(up), 1)
            scraped = {}
            for name in sorted(exported):
                result = prometheus.await_query(name, "a series the server exports")
                scraped[name] = len(result)
            print("prometheus scraped, series by name:", json.dumps(scraped), flush=True)

            # Every rule is loaded and evaluates without error.
            groups = prometheus.api("rules")["groups"]
            rules = [rule for group in groups for rule in group["rules"]]
            self.assertEqual({rule["name"] for rule in rules},
                             set(re.findall(r"^\s*- alert: (\S+)$", RULES.read_text(),
                                            re.MULTILINE)))
            for rule in rules:
                self.assertEqual(rule["health"], "ok", rule)

            # Every dashboard query is one Prometheus answers, with a value once scraped.
            for title, query in dashboard_queries():
                with self.subTest(panel=title, query=query):
                    prometheus.await_query(query.replace("$__rate_interval", "10s"), title)

            for _ in range(WRONG_KEYS_SENT):
                self.assertEqual(server.get("garage", "wrong")[0], 404)
            guessing = prometheus.await_query(
                'ALERTS{alertname="CorvaneKeyGuessing",alertstate="firing"}', "a burst of wrong keys")
            self.assertEqual(len(guessing), 1)
            refusals = prometheus.query('corvane_key_refusals_total{reason="wrong"}')
            self.assertEqual(refusals[0]["value"][1], str(WRONG_KEYS_SENT))
            for label in ("hook", "path", "key"):
                self.assertNotIn(label, refusals[0]["metric"])
            self.assertEqual(prometheus.query('ALERTS{alertname="CorvaneServerDown"}'), [])

            server.stop()
            prometheus.await_query('up{job="corvane-server"} == 0', "the server stopped")
            prometheus.await_query('ALERTS{alertname="CorvaneServerDown",alertstate="pending"}',
                                   "the server stopped")
            prometheus.stop()
            self.assertEqual(prometheus.process.returncode, 0, prometheus.log())

    def test_every_dashboard_query_names_exported_series(self):
        key = fresh_key()
        with RunningServer(SERVER, example_definitions(EXAMPLE, key), metrics=True) as server:
            with urllib.request.urlopen(f"http://127.0.0.1:{server.metrics_port}/metrics",
                                        timeout=10) as answer:
                exported = exported_series(answer.read().decode())
        queries = dashboard_queries()
        self.assertTrue(queries, "the dashboard holds no query")
        shown = set()
        for title, query in queries:
            with self.subTest(panel=title, query=query):
                names = named_series(query)
                self.assertTrue(names, "names no series")
                self.assertLessEqual(names, exported | PROMETHEUS_SERIES)
                shown |= names
        # And every series the server exports has its panel.
        self.assertEqual(exported - shown, set())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])
