#!/usr/bin/env python3
"""Mixed load against a running agent on 127.0.0.1:8000, with the agent's descriptors,
threads and resident memory sampled as it goes, and a verdict at the end.

Phases: warm-up under load; a pause, after which the idle levels are taken as the baseline;
the load for the given duration; the load stopped and a cool-down, after which the levels
must be back near the baseline. Exit status 1 when the agent stopped answering /ping, died,
logged something that no fault explains, or did not come back to its baseline:
descriptors and threads within +SLACK of it, resident memory within RSS_FACTOR times it.

Usage: soak_load.py AGENT_PID AGENT_LOG DURATION_S [WARMUP_S]
Environment: PACE (multiplies every pause between requests, default 1; raise it under
Valgrind), SAMPLE (seconds between samples, default 5), SLACK (default 5), RSS_FACTOR
(default 2), LARGE_SIZE (bytes of /large.bin, for the check of its length).
"""
import collections
import hashlib
import http.client
import json
import os
import re
import socket
import sys
import threading
import time

AGENT = ("127.0.0.1", 8000)
PACE = float(os.environ.get("PACE", "1"))
SAMPLE = float(os.environ.get("SAMPLE", "5"))
SLACK = int(os.environ.get("SLACK", "5"))
RSS_FACTOR = float(os.environ.get("RSS_FACTOR", "2"))
LARGE_SIZE = int(os.environ.get("LARGE_SIZE", "0"))
TIMEOUT = 10 * max(1.0, PACE)


class Tally:
    """Requests served and errors by kind, for every load kind."""

    def __init__(self):
        self.lock = threading.Lock()
        self.served = collections.Counter()
        self.errors = collections.Counter()

    def ok(self, kind):
        with self.lock:
            self.served[kind] += 1

    def error(self, kind, why):
        with self.lock:
            self.errors[f"{kind}: {why}"] += 1

    def totals(self):
        with self.lock:
            return sum(self.served.values()), sum(self.errors.values())


tally = Tally()
running = threading.Event()   # set: the workers send requests
stopping = threading.Event()  # set: the workers end
ping_failed = threading.Event()


def pause(seconds):
    time.sleep(seconds * PACE)


def connect():
    return http.client.HTTPConnection(*AGENT, timeout=TIMEOUT)


def raw_socket():
    return socket.create_connection(AGENT, timeout=TIMEOUT)


def recv_until_close(sock, limit=1 << 24):
    got = b""
    while len(got) < limit:
        try:
            data = sock.recv(65536)
        except (ConnectionError, socket.timeout):
            break
        if not data:
            break
        got += data
    return got


def describe(exc):
    return type(exc).__name__


# Each worker runs one kind of request in a loop. It returns normally for a served request
# and raises (or tallies an error) otherwise; a fresh connection follows any failure.

def keep_alive_worker(kind, path, check, gap):
    conn = connect()
    while not stopping.is_set():
        if not running.wait(0.2):
            conn.close()
            continue
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            body = resp.read()
            why = check(resp, body)
            if why:
                tally.error(kind, why)
                if kind == "ping":
                    ping_failed.set()
            else:
                tally.ok(kind)
        except Exception as exc:  # noqa: BLE001 - every failure is counted by its type
            tally.error(kind, describe(exc))
            if kind == "ping":
                ping_failed.set()
            conn.close()
            conn = connect()
        pause(gap)
    conn.close()


def check_ping(resp, body):
    if resp.status != 200 or body != b"pong\n":
        return f"status {resp.status}"
    return None


def check_length(size):
    def check(resp, body):
        if resp.status != 200:
            return f"status {resp.status}"
        if size and len(body) != size:
            return "short body"
        return None
    return check


large_digest = None


def check_large(resp, body):
    if resp.status != 200:
        return f"status {resp.status}"
    if LARGE_SIZE and len(body) != LARGE_SIZE:
        return "short body"
    if large_digest and hashlib.md5(body).hexdigest() != large_digest:
        return "body differs"
    return None


def check_events(resp, body):
    if resp.status != 200:
        return f"status {resp.status}"
    if body.count(b"data: event ") != 5:
        return "events missing"
    return None


def check_alg(resp, body):
    if resp.status != 200:
        return f"status {resp.status}"
    doc = json.loads(body)
    if not doc["Payload"] or doc["Received"] != doc["Payload"]:
        return "reply differs"
    return None


def check_port(resp, body):
    if resp.status != 200:
        return f"status {resp.status}"
    doc = json.loads(body)
    if not doc["Success"] or len(doc["PortTests"]) != 51:
        return "probe failed"
    return None


def tunnel_worker():
    n = 0
    while not stopping.is_set():
        if not running.wait(0.2):
            continue
        n += 1
        try:
            with raw_socket() as s:
                s.sendall(b"GET /py/ws HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n"
                          b"Connection: Upgrade\r\nUpgrade: echo\r\n\r\n")
                head = b""
                while b"\r\n\r\n" not in head:
                    data = s.recv(4096)
                    if not data:
                        break
                    head += data
                if not head.startswith(b"HTTP/1.1 101 "):
                    tally.error("tunnel", "no switch")
                    continue
                echoed = head.split(b"\r\n\r\n", 1)[1]
                payload = os.urandom(16384)
                sent = b""
                for _ in range(4):
                    s.sendall(payload)
                    sent += payload
                    if n % 5 == 0:
                        break  # the browser vanishes in the middle of the stream
                if n % 5 == 0:
                    tally.ok("tunnel (browser vanishes)")
                    continue
                while len(echoed) < len(sent):
                    data = s.recv(65536)
                    if not data:
                        break
                    echoed += data
                if echoed != sent:
                    tally.error("tunnel", "echo differs")
                else:
                    tally.ok("tunnel")
        except Exception as exc:  # noqa: BLE001
            tally.error("tunnel", describe(exc))
        pause(0.05)


def fault_request(name, request, expect):
    """One request on its own connection; expect(bytes answered) -> reason or None."""
    try:
        with raw_socket() as s:
            s.sendall(request)
            got = recv_until_close(s)
        why = expect(got)
        if why:
            tally.error(f"fault {name}", why)
        else:
            tally.ok(f"fault {name}")
    except Exception as exc:  # noqa: BLE001
        tally.error(f"fault {name}", describe(exc))


def leave_after(name, request, after_bytes, wait):
    """The browser sends the request and leaves after some bytes or some time."""
    try:
        with raw_socket() as s:
            s.sendall(request)
            got = b""
            end = time.monotonic() + wait
            s.settimeout(wait)
            while len(got) < after_bytes and time.monotonic() < end:
                try:
                    data = s.recv(65536)
                except socket.timeout:
                    break
                if not data:
                    break
                got += data
        tally.ok(f"fault {name}")
    except Exception as exc:  # noqa: BLE001
        tally.error(f"fault {name}", describe(exc))


def get(path, extra=b""):
    return b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n" + extra + b"Connection: close\r\n\r\n"


def status_is(code):
    def expect(got):
        if not got.startswith(b"HTTP/1.1 %d " % code):
            return "answer " + (got[:20].decode("latin-1") or "(none)")
        return None
    return expect


def cut_off(got):
    """A declared length of 1000000 that is not met: the agent aborted the response."""
    if not got.startswith(b"HTTP/1.1 200 "):
        return "answer " + (got[:20].decode("latin-1") or "(none)")
    head, _, body = got.partition(b"\r\n\r\n")
    if b"Content-Length: 1000000" not in head or len(body) >= 1000000:
        return "not cut off"
    return None


def pipelined(got):
    if got.count(b"pong\n") != 3:
        return "pipeline answers missing"
    return None


def fault_worker():
    ping = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n"
    steps = [
        lambda: fault_request("test server closes without answer", get(b"/fault/close"), status_is(502)),
        lambda: fault_request("test server resets mid-body", get(b"/py/reset/body"), cut_off),
        lambda: fault_request("test server resets mid-head", get(b"/py/reset/head"), status_is(502)),
        lambda: leave_after("browser leaves before the answer", get(b"/py/slow"), 1, 0.2),
        lambda: leave_after("browser leaves mid-body", get(b"/large.bin"), 65536, 5),
        lambda: fault_request("pipelined pings", ping * 2 + get(b"/ping"), pipelined),
        lambda: fault_request(
            "Content-Length with Transfer-Encoding",
            b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nContent-Length: 5\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", status_is(400)),
    ]
    i = 0
    while not stopping.is_set():
        if not running.wait(0.2):
            continue
        steps[i % len(steps)]()
        i += 1
        pause(0.1)


# Sampling the agent.

def sample(pid):
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        status = open(f"/proc/{pid}/status").read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))
    rss = int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1))
    return fds, threads, rss


def ping_once():
    try:
        conn = connect()
        conn.request("GET", "/ping")
        ok = conn.getresponse().read() == b"pong\n"
        conn.close()
        return ok
    except Exception:  # noqa: BLE001
        return False


def log_kinds(path):
    kinds = collections.Counter()
    prefix = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
    with open(path, errors="replace") as f:
        for line in f:
            if not prefix.match(line):
                kinds["unexpected: " + line.strip()[:80]] += 1
                continue
            msg = line[20:]
            if msg.startswith(("udpTestHost: ", "testServer: ")):
                kinds["start-up"] += 1
            elif msg.startswith("starting test. localAddr: "):
                kinds["alg probe start"] += 1
            elif msg.startswith("http: proxy read error during body copy"):
                kinds["proxy read error during body copy"] += 1
            elif msg.startswith("http: proxy error: context canceled"):
                kinds["proxy error: browser left"] += 1
            elif msg.startswith("http: proxy error: "):
                kinds["proxy error: " + msg[19:].strip()[:60]] += 1
            else:
                kinds["unexpected: " + msg.strip()[:80]] += 1
    return kinds


def main():
    global large_digest
    pid = int(sys.argv[1])
    log_path = sys.argv[2]
    duration = float(sys.argv[3])
    warmup = float(sys.argv[4]) if len(sys.argv) > 4 else max(10.0, min(30.0, duration / 10))
    if os.environ.get("LARGE_MD5"):
        large_digest = os.environ["LARGE_MD5"]

    workers = [
        ("ping", "/ping", check_ping, 0.01),
        ("ping", "/ping", check_ping, 0.01),
        ("small relay", "/small.bin", check_length(1024), 0.01),
        ("small relay", "/small.bin", check_length(1024), 0.01),
        ("large relay", "/large.bin", check_large, 0.2),
        ("event stream", "/py/events", check_events, 0.05),
        ("algTest", "/algTest", check_alg, 0.2),
        ("portTest", "/portTest", check_port, 1.0),
    ]
    threads = [threading.Thread(target=keep_alive_worker, args=w, daemon=True) for w in workers]
    threads += [threading.Thread(target=tunnel_worker, daemon=True),
                threading.Thread(target=fault_worker, daemon=True)]
    for t in threads:
        t.start()

    start = time.monotonic()
    rows = []

    def row(phase):
        s = sample(pid)
        served, errors = tally.totals()
        if s is None:
            print(f"{time.monotonic() - start:7.0f}  {phase:<9} agent gone", flush=True)
            return None
        rows.append((phase, *s))
        print(f"{time.monotonic() - start:7.0f}  {phase:<9} {s[0]:5d} {s[1]:7d} {s[2]:9d} "
              f"{served:9d} {errors:6d}", flush=True)
        return s

    def run_for(phase, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            time.sleep(min(SAMPLE, max(0.0, end - time.monotonic())))
            if row(phase) is None:
                return False
        return True

    print(f"{'time s':>7}  {'phase':<9} {'fds':>5} {'threads':>7} {'RSS KiB':>9} "
          f"{'served':>9} {'errors':>6}", flush=True)
    failures = []
    running.set()
    alive = run_for("warm-up", warmup)
    running.clear()
    time.sleep(3 * max(1.0, PACE))
    base = row("baseline") if alive else None
    if base is None:
        failures.append("the agent ended during warm-up")
    else:
        running.set()
        alive = run_for("load", duration)
        running.clear()
        stopping.set()
        for t in threads:
            t.join(TIMEOUT + 5)
        end = None
        deadline = time.monotonic() + 30 * max(1.0, PACE)
        while alive and time.monotonic() < deadline:
            time.sleep(1)
            end = sample(pid)
            if end is None or (end[0] <= base[0] + SLACK and end[1] <= base[1] + SLACK):
                break
        end = row("cool-down") if alive else None
        if end is None:
            failures.append("the agent ended during the run")
        else:
            if end[0] > base[0] + SLACK:
                failures.append(f"descriptors {end[0]} after the run, baseline {base[0]} (+{SLACK} allowed)")
            if end[1] > base[1] + SLACK:
                failures.append(f"threads {end[1]} after the run, baseline {base[1]} (+{SLACK} allowed)")
            if end[2] > base[2] * RSS_FACTOR:
                failures.append(f"RSS {end[2]} KiB after the run, baseline {base[2]} KiB (x{RSS_FACTOR} allowed)")
            if not ping_once():
                failures.append("/ping unanswered after the run")
    if ping_failed.is_set():
        failures.append("a /ping failed during the run")

    load_rows = [r for r in rows if r[0] == "load"]
    served, errors = tally.totals()
    print("\nSummary")
    print(f"  load {duration:.0f} s after {warmup:.0f} s warm-up; PACE {PACE}")
    print(f"  requests served: {served}")
    for kind, n in sorted(tally.served.items()):
        print(f"    {kind:<45} {n:8d}")
    print(f"  errors: {errors}")
    for kind, n in sorted(tally.errors.items()):
        print(f"    {kind:<45} {n:8d}")
    if base and load_rows:
        print(f"  baseline: {base[0]} fds, {base[1]} threads, {base[2]} KiB RSS")
        print(f"  under load (max): {max(r[1] for r in load_rows)} fds, "
              f"{max(r[2] for r in load_rows)} threads, {max(r[3] for r in load_rows)} KiB RSS")
    if rows and rows[-1][0] == "cool-down":
        print(f"  after the run: {rows[-1][1]} fds, {rows[-1][2]} threads, {rows[-1][3]} KiB RSS")
    kinds = log_kinds(log_path)
    print("  agent log lines:")
    for kind, n in sorted(kinds.items()):
        print(f"    {kind:<45} {n:8d}")
    unexpected = sum(n for k, n in kinds.items() if k.startswith("unexpected"))
    if unexpected:
        failures.append(f"{unexpected} log lines that no fault explains")
    # Errors of the load itself (not of the agent's answers to faults) count as failures too.
    if errors:
        failures.append(f"{errors} requests were not answered as expected")
    print("\nFAIL: " + "; ".join(failures) if failures else "\nPASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
