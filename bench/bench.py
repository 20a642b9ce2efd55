#!/usr/bin/env python3
"""Benchmarks bx_http against nginx on this machine: the two servers run alternately in one run, on the same
files, the same fake business tier and the same TLS certificate, driven by the same clients. Prints one line per
workload with both figures and their ratio."""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fakes"))
from processes import cpu_seconds, free_port, status_kib, wait_port  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build")
EXE = os.path.join(BUILD, "src", "bx_http")
FAKE = os.path.join(BUILD, "tests", "bx_fake_bt")
CERT = os.path.join(REPO, "tests", "data", "tls", "rsa_cert.pem")
KEY = os.path.join(REPO, "tests", "data", "tls", "rsa_key.pem")
THREADS = os.cpu_count() or 1
WRK_THREADS = max(1, min(4, THREADS // 2))
# wrk runs on the first cores, the servers (and the fake business tier) on the rest, so the load generator
# does not take cores from the server under test; nginx gets one worker per server core, as bx_http gets
# one thread per core of its affinity mask. --no-pin runs everything on every core.
WRK_CPUS = f"0-{WRK_THREADS - 1}"
SERVER_CPUS = f"{WRK_THREADS}-{THREADS - 1}" if THREADS > WRK_THREADS else WRK_CPUS
SERVER_THREADS = THREADS - WRK_THREADS if THREADS > WRK_THREADS else THREADS
PIN = True


def pinned(args, cpus):
    return ["taskset", "-c", cpus] + args if PIN else args

# The fake business tier's threads: enough that neither server's relay waits on it (one thread capped nginx's
# proxy_pass at the fake's speed).
FAKE_THREADS = max(1, min(4, THREADS // 4))
# Threads that open the idle connections of the idle rows.
IDLE_OPENERS = 16
TLS_SUITES = ("ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
              "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256")
ENVELOPE = json.dumps({"o": {"page_id": "bench01", "i": {"T>": "jParameterList", "params": {
    "requestedDocumentID": "Ping", "sessionToken": "", "Name": "bench"}}}})
# The same envelope asking for a result page of 820 rows: an answer of about 64 KiB.
ROWS_ENVELOPE = ENVELOPE.replace('"Ping"', '"Rows820"')


CANNED_ANSWER = json.dumps({"o": {"page_id": "bench01", "i": {"T>": "jDocument", "Cols": [], "Rows": []}}},
                           separators=(",", ":"))


def rows_answer(count):
    """A jDocument of count rows of seven cells (numbers, names, a date, an amount, a flag, a note)."""
    rows = [[n, f"Smith {n}", "2024-01-01", 12.5 + n, n % 2 == 0, "a note of a few words", n * 7]
            for n in range(count)]
    return json.dumps({"o": {"page_id": "bench01", "i": {"T>": "jDocument", "Cols": [
        {"columnName": c} for c in ("Id", "Name", "Date", "Amount", "Flag", "Note", "Code")], "Rows": rows}}})






class Proc:
    def __init__(self, args, log, **kw):
        self.log = open(log, "wb")
        self.p = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kw)

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
        self.log.close()


class Bench:
    def __init__(self, seconds):
        self.seconds = seconds
        self.tmp = tempfile.mkdtemp(prefix="bxbench-")
        os.chmod(self.tmp, 0o755)  # nginx's workers run as another user and must read the same files
        self.root = os.path.join(self.tmp, "bxhttp")
        rs = os.path.join(self.root, "rs")
        os.makedirs(os.path.join(rs, "img"))
        os.makedirs(os.path.join(self.root, "res_admin"))
        with open(os.path.join(rs, "bench4k.js"), "wb") as f:
            f.write(os.urandom(2048).hex().encode())
        with open(os.path.join(rs, "bench10m.jpg"), "wb") as f:
            f.write(os.urandom(10 * 1024 * 1024))
        for name, envelope in (("post.lua", ENVELOPE), ("post_rows.lua", ROWS_ENVELOPE)):
            with open(os.path.join(self.tmp, name), "w") as f:
                f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\n'
                        f"wrk.body = {json.dumps(envelope)}\n")
        self.fake_port = free_port()
        self.http_port = free_port()
        self.tls_port = free_port()
        self.nginx_http = free_port()
        self.nginx_tls = free_port()
        self.canned_port = free_port()  # nginx answering every document with the small jDocument
        answers = os.path.join(self.tmp, "answers.json")
        with open(answers, "w") as f:
            json.dump({"default": {"status": 200, "body_text": json.dumps(
                {"o": {"page_id": "bench01", "i": {"T>": "jDocument", "Cols": [], "Rows": []}}})},
                "documents": {"Rows820": {"status": 200, "body_text": rows_answer(820)}, "VerifyJWT": {"status": 200, "body": {"o": {"page_id": "xxxxxxx", "i": {
                    "T>": "jDocument", "Columns": [{"columnName": "SessionToken"}],
                    "Rows": [["bench-session-token"]]}}}}}}, f)
        self.fake = Proc(pinned([FAKE, "--threads", str(FAKE_THREADS), str(self.fake_port), answers], SERVER_CPUS),
                         os.path.join(self.tmp, "fake.log"))
        assert wait_port(self.fake_port, limit=10.0), "fake business tier did not start"

    def settings(self, tls, port, doc_port=None):
        locals_ = {"get_doc_url": f"http://127.0.0.1:{doc_port or self.fake_port}/getDocument", "debug": False,
                   "use_unencrypted_http": not tls, "port": port}
        if tls:
            locals_["apache_file_info"] = {"cert_file_path": CERT, "key_file_path": KEY}
        with open(os.path.join(self.root, "res_admin", "res_admin_settings.txt"), "w") as f:
            json.dump({"locals": locals_}, f)

    def start_bx(self, tls=False, doc_port=None):
        port = self.tls_port if tls else self.http_port
        self.settings(tls, port, doc_port)
        exe = os.path.join(self.tmp, "bx_http")
        if not os.path.exists(exe):
            os.symlink(EXE, exe)
        proc = Proc(pinned([exe, "debug"], SERVER_CPUS), os.path.join(self.tmp, "bx.log"))
        assert wait_port(port, limit=10.0), "bx_http did not start"
        return proc, port

    def start_nginx(self):
        conf = os.path.join(self.tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
worker_processes {SERVER_THREADS if PIN else THREADS};
worker_rlimit_nofile 65536;
pid {self.tmp}/nginx.pid;
error_log {self.tmp}/nginx-error.log;
daemon off;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 75s;
  keepalive_requests 1000000;
  upstream fake {{ server 127.0.0.1:{self.fake_port}; keepalive 256; }}
  upstream canned {{ server 127.0.0.1:{self.canned_port}; keepalive 256; }}
  # A business tier that costs almost nothing: the relay rows' servers are then all that is measured.
  server {{
    listen 127.0.0.1:{self.canned_port};
    # Any case: bx_http posts to its get_doc_url in lower case.
    location ~* ^/getdocument$ {{
      default_type application/json;
      return 200 '{CANNED_ANSWER}';
    }}
  }}
  server {{
    listen 127.0.0.1:{self.nginx_http};
    listen 127.0.0.1:{self.nginx_tls} ssl;
    ssl_certificate {CERT};
    ssl_certificate_key {KEY};
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers {TLS_SUITES};
    ssl_prefer_server_ciphers on;
    ssl_ecdh_curve secp521r1:secp384r1:prime256v1;
    ssl_session_cache off;
    ssl_session_tickets off;
    # The same answer header as bx_http's (security headers with a fresh nonce, the same types), so both send
    # the same bytes; $request_id is nginx's per-request random value.
    location /brindlex/rs/ {{
      alias {self.root}/rs/;
      types {{ "application/javascript; charset=UTF-8" js; "image/jpeg; charset=UTF-8" jpg; }}
      etag off;
      server_tokens off;
      add_header Cache-Control "no-store" always;
      add_header Content-Security-Policy "script-src 'nonce-$request_id' 'self' ; img-src 'self' ; frame-ancestors 'self' ; base-uri 'none' ; object-src 'none'" always;
      add_header X-Content-Type-Options "nosniff" always;
    }}
    location = /brindlex/aj {{
      proxy_pass http://fake/getDocument;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
    location = /brindlex/ajc {{
      proxy_pass http://canned/getDocument;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
    location = /brindlex/oauth2/token {{
      proxy_pass http://fake/getDocument;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
  }}
}}
""")
        proc = Proc(pinned(["nginx", "-c", conf, "-p", self.tmp], SERVER_CPUS), os.path.join(self.tmp, "nginx.log"))
        assert wait_port(self.nginx_http, limit=10.0), "nginx did not start"
        return proc

    def wrk(self, url, connections, script=None, server=None):
        args = ["wrk", "-t", str(WRK_THREADS), "-c", str(connections), "-d", f"{self.seconds}s", "--latency", url]
        if script:
            args[1:1] = ["-s", script]
        args = pinned(args, WRK_CPUS)
        cpu = (lambda: cpu_seconds(server.p.pid, with_children=True)) if server else (lambda: 0.0)
        cpu_before, started = cpu(), time.time()
        out = subprocess.run(args, capture_output=True, text=True).stdout
        cores = (cpu() - cpu_before) / (time.time() - started) if server else 0.0
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
        scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}
        transfer = re.search(r"Transfer/sec:\s+([\d.]+)(B|KB|MB|GB)", out)
        mb = float(transfer.group(1)) * {"B": 1e-6, "KB": 1e-3, "MB": 1, "GB": 1e3}[transfer.group(2)] * 1.048576
        errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        requests = re.search(r"(\d+) requests in", out)
        return {"requests": int(requests.group(1)) if requests else 0, "rps": rps, "p99_ms": float(p99.group(1)) * scale[p99.group(2)] if p99 else 0.0, "mbps": mb,
                "non2xx": int(errors.group(1)) if errors else 0, "cores": cores}

    def handshakes(self, port):
        # One process per core, each opening a new TLS 1.2 connection per request.
        seconds = max(2, self.seconds)
        procs = [subprocess.Popen(["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-new", "-tls1_2",
                                   "-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-time", str(seconds)],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                 for _ in range(THREADS)]
        total = 0.0
        for p in procs:
            out, _ = p.communicate()
            m = re.search(r"(\d+) connections in ([\d.]+)s", out)
            if m:
                total += int(m.group(1)) / float(m.group(2))
        return total

    def idle_connections(self, port, count=10000, tls=False):
        # Opened from several threads (the handshakes leave the GIL): one thread took 80 s for 10k TLS ones, past
        # the server's 75 s keep-alive limit, so the first were closed again before the figure was read.
        request = f"GET /brindlex/rs/bench4k.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        context = None
        if tls:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE

        def open_one(_):
            s = socket.create_connection(("127.0.0.1", port))
            if context:
                s = context.wrap_socket(s)
            s.sendall(request)
            s.settimeout(10)
            got = b""
            while b"\r\n\r\n" not in got:
                got += s.recv(65536)
            return s

        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=IDLE_OPENERS) as pool:
            socks = list(pool.map(open_one, range(count)))
        self.idle_open_seconds = time.monotonic() - started
        return socks

    @staticmethod
    def check_idle_open(socks):
        # The figure counts only when the server has closed none: what is left to read (the rest of the answer,
        # TLS session tickets) is taken without waiting, and an end of stream or a reset is a closed one.
        closed = 0
        for s in socks:
            s.setblocking(False)
            try:
                while s.recv(65536):
                    pass
                closed += 1
            except (BlockingIOError, ssl.SSLWantReadError):
                pass
            except OSError:
                closed += 1
            s.setblocking(True)
        if closed:
            raise RuntimeError(f"{closed} of {len(socks)} idle connections were closed before the figure was read")


def check_answers(url, envelope, least=0):
    """One envelope posted before a relay row: the relay answers 200 with an error object when the business tier
    gave it nothing usable, which wrk would count as a success."""
    request = urllib.request.Request(url, data=envelope.encode(), headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        body = answer.read().decode()
    document = json.loads(body)
    assert "err" not in document and len(body) >= least, f"{url} answered {body[:300]}"


def median_run(runs):
    # Each figure's median over the rounds: one round disturbed by the machine's other work does not decide.
    keys = runs[0].keys()
    return {k: sorted(r[k] for r in runs)[len(runs) // 2] for k in keys}


def alternate(bench, nginx, bx, path, connections, script=None, rounds=3):
    # nginx, bx_http, then bx_http, nginx, ...: a drift in the machine's load falls on both alike.
    ng_runs, bx_runs = [], []
    for i in range(rounds):
        order = [("ng", nginx), ("bx", bx)] if i % 2 == 0 else [("bx", bx), ("ng", nginx)]
        for which, (proc, base) in order:
            run = bench.wrk(base + path, connections, script, server=proc)
            check(run)
            (ng_runs if which == "ng" else bx_runs).append(run)
    return median_run(bx_runs), median_run(ng_runs)


IDTOKEN_EXE = os.path.join(BUILD, "tests", "bx_idtoken_bench")
# Both sides on one core, so the figures are one core's rate each; the last core, away from wrk's.
IDTOKEN_CPU = str(THREADS - 1)
# Each openssl speed primitive with the algorithms measured beside it, and its line in openssl's table (PS256
# beside plain RSA-2048: the padding's own hashing is part of what PS256 costs).
IDTOKEN_GROUPS = [("rsa2048", ("RS256", "PS256"), r"rsa 2048 bits"),
                  ("ecdsap256", ("ES256",), r"ecdsa \(nistp256\)"),
                  ("ed25519", ("EdDSA",), r"EdDSA \(Ed25519\)")]


def idtoken(seconds, rounds=3):
    # One primitive at a time, openssl speed and bx_idtoken_bench next to each other and then the other way
    # round, so each ratio compares two runs a few seconds apart: the load of a shared machine drifts.
    rows = []
    for primitive, algs, line in IDTOKEN_GROUPS:
        bx_runs, ssl_runs, ratios = [], [], []
        for i in range(rounds):
            run = {}
            for which in (("ssl", "bx") if i % 2 == 0 else ("bx", "ssl")):
                if which == "bx":
                    out = subprocess.run(pinned([IDTOKEN_EXE, "--seconds", str(seconds), "--only", ",".join(algs)],
                                                IDTOKEN_CPU), capture_output=True, text=True)
                    if out.returncode != 0 or "key-set fetches 1" not in out.stdout:
                        raise SystemExit("ID-token benchmark failed:\n" + out.stdout + out.stderr)
                    run["bx"] = {alg: float(re.search(rf"^{alg}\s+verify/s\s+([\d.]+)", out.stdout, re.M).group(1))
                                 for alg in algs}
                else:
                    out = subprocess.run(pinned(["openssl", "speed", "-seconds", str(seconds), primitive],
                                                IDTOKEN_CPU), capture_output=True, text=True).stdout
                    run["ssl"] = float(re.search(rf"^.*{line}\s.*\s([\d.]+)\s*$", out, re.M).group(1))
            bx_runs.append(run["bx"])
            ssl_runs.append(run["ssl"])
            ratios.append({alg: ratio(run["bx"][alg], run["ssl"]) for alg in algs})
        ssl = sorted(ssl_runs)[rounds // 2]
        bx, r = median_run(bx_runs), median_run(ratios)
        rows += [(f"ID token {alg} verify/s vs {primitive}", bx[alg], ssl, r[alg], ">= 0.8") for alg in algs]
    return rows


def check(*runs):
    # A figure made of error answers compares nothing.
    for run in runs:
        if run["non2xx"]:
            raise SystemExit(f"benchmark answered {run['non2xx']} requests with errors: {run}")


def ratio(a, b):
    return a / b if b else float("nan")


def loopback_copy_mbps(size):
    """MB/s of a plain copy of size bytes over one loopback TCP connection: the yardstick for the transfers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        block = b"\0" * (1 << 20)

        def send():
            with socket.create_connection(("127.0.0.1", port)) as out:
                for _ in range(size // len(block)):
                    out.sendall(block)

        import threading
        sender = threading.Thread(target=send)
        started = time.time()
        sender.start()
        conn, _ = listener.accept()
        got = 0
        with conn:
            while True:
                data = conn.recv(1 << 20)
                if not data:
                    break
                got += len(data)
        sender.join()
        return got / (time.time() - started) / 1e6


def transfers(size):
    """The 1 GiB upload and download through bx_http and the fake business tier (tests/files/transfer_memcheck.py):
    MB/s of each and the server's peak resident memory."""
    script = os.path.join(REPO, "tests", "files", "transfer_memcheck.py")
    out = subprocess.run([sys.executable, script, BUILD, "--size", str(size)], capture_output=True, text=True).stdout
    up = re.search(r"upload: status 200, .*?([\d.]+) s, bx_http CPU ([\d.]+) s, fake CPU ([\d.]+) s", out)
    down = re.search(r"download: status 200, (\d+) bytes, ([\d.]+) s, bx_http CPU ([\d.]+) s, fake CPU ([\d.]+) s",
                     out)
    hwm = re.search(r"bx_http VmHWM (\d+) KiB", out)
    if not (up and down and hwm) or "memory ok" not in out:
        raise SystemExit("transfer benchmark failed:\n" + out)
    # The fake business tier alone, one connection (none without wrk): what the transfer figures cannot pass.
    ceiling = {kind: float(mbps) for kind, mbps in re.findall(r"fake ceiling (\w+): .*?, (\d+) MB/s", out)}
    gib = size / (1 << 30)
    cpu = {"up": (float(up.group(2)) / gib, float(up.group(3)) / gib),
           "down": (float(down.group(3)) / gib, float(down.group(4)) / gib)}
    return (size / float(up.group(1)) / 1e6, size / float(down.group(2)) / 1e6, int(hwm.group(1)) / 1024.0,
            ceiling, cpu)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="a few seconds per benchmark")
    parser.add_argument("--only", help="comma-separated workloads: static4k,static10m,relay,relay64k,token,relaycanned,tls,idle,"
                        "tlsidle,transfer,idtoken")
    parser.add_argument("--no-pin", action="store_true", help="servers and wrk share every core")
    parser.add_argument("--exe", help="the bx_http to measure (default build/src/bx_http), e.g. an older build")
    args = parser.parse_args()
    global PIN, EXE
    PIN = not args.no_pin
    if args.exe:
        EXE = os.path.abspath(args.exe)
    seconds = 2 if args.quick else 10  # per round; three rounds per server and workload
    only = (set(args.only.split(",")) if args.only
            else {"static4k", "static10m", "relay", "relay64k", "token", "relaycanned", "tls", "idle", "tlsidle", "transfer",
                  "idtoken"})
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    if "idtoken" in only:
        # One core, no servers: before the rest, and alone when it is the only row asked for.
        print(f"# {time.strftime('%Y-%m-%d')} ID-token verification, bx_idtoken_bench and openssl speed on core "
              f"{IDTOKEN_CPU if PIN else '(any)'}, {1 if args.quick else 3} s each, medians of 3 alternating rounds "
              "(ratio: the median of each round's ratio)")
        print(f"{'workload':48} {'bx_http':>12} {'openssl':>12} {'ratio':>7}  goal")
        for name, b, n, r, goal in idtoken(1 if args.quick else 3):
            print(f"{name:48} {b:12.2f} {n:12.2f} {r:7.3f}  {goal}")
        sys.stdout.flush()
        only.discard("idtoken")
        if not only:
            return 0
    bench = Bench(seconds)
    rows = []
    cores = []  # CPU cores each server kept busy during a row: a server that needs fewer per request has room
    print(f"# {time.strftime('%Y-%m-%d')} cores={THREADS} wrk threads={WRK_THREADS} seconds={seconds} "
          + (f"wrk on cores {WRK_CPUS}, servers on {SERVER_CPUS} ({SERVER_THREADS} threads/workers each)"
             if PIN else f"unpinned, {THREADS} threads/workers each"))
    try:
        nginx = bench.start_nginx()
        bx, port = bench.start_bx()
        base_bx = f"http://127.0.0.1:{port}"
        base_ng = f"http://127.0.0.1:{bench.nginx_http}"
        # Warm both (the first resource request of bx_http also sends its setup request).
        bench.wrk(base_bx + "/brindlex/rs/bench4k.js", 4)
        bench.wrk(base_ng + "/brindlex/rs/bench4k.js", 4)
        if "static4k" in only:
            b, n = alternate(bench, (nginx, base_ng), (bx, base_bx), "/brindlex/rs/bench4k.js", 64)
            rows.append(("static 4 KiB, 64 conns, req/s", b["rps"], n["rps"], ratio(b["rps"], n["rps"]), ">= 1.0"))
            cores.append(("static 4 KiB", b, n))
            rows.append(("static 4 KiB, 64 conns, p99 ms", b["p99_ms"], n["p99_ms"], ratio(b["p99_ms"], n["p99_ms"]),
                         "<= 1.2"))
        if "static10m" in only:
            b, n = alternate(bench, (nginx, base_ng), (bx, base_bx), "/brindlex/rs/bench10m.jpg", 16)
            rows.append(("static 10 MiB, 16 conns, MB/s", b["mbps"], n["mbps"], ratio(b["mbps"], n["mbps"]), ">= 0.9"))
            cores.append(("static 10 MiB", b, n))
        if "relay" in only:
            script = os.path.join(bench.tmp, "post.lua")
            for base in (base_ng, base_bx):
                check_answers(base + "/brindlex/aj", ENVELOPE)
            b, n = alternate(bench, (nginx, base_ng), (bx, base_bx), "/brindlex/aj", 64, script)
            rows.append(("relay small envelope, 64 conns, req/s", b["rps"], n["rps"], ratio(b["rps"], n["rps"]),
                         ">= 0.8"))
            cores.append(("relay", b, n))
            # The fake's own ceiling for the same envelope: the relay rows compare servers only while it is higher.
            fake = bench.wrk(f"http://127.0.0.1:{bench.fake_port}/getDocument", 64, script)
            rows.append(("relay: the fake business tier alone, req/s", fake["rps"], n["rps"],
                         ratio(fake["rps"], n["rps"]), "reported (> 1: not the bottleneck)"))
        if "relay64k" in only:
            script = os.path.join(bench.tmp, "post_rows.lua")
            for base in (base_ng, base_bx):
                check_answers(base + "/brindlex/aj", ROWS_ENVELOPE, 60 * 1024)
            b, n = alternate(bench, (nginx, base_ng), (bx, base_bx), "/brindlex/aj", 64, script)
            rows.append(("relay 64 KiB answer (820 rows), 64 conns, req/s", b["rps"], n["rps"],
                         ratio(b["rps"], n["rps"]), ">= 1.0"))
            cores.append(("relay 64 KiB", b, n))
            fake = bench.wrk(f"http://127.0.0.1:{bench.fake_port}/getDocument", 64, script)
            rows.append(("relay 64 KiB: the fake alone, req/s", fake["rps"], n["rps"], ratio(fake["rps"], n["rps"]),
                         "reported (> 1: not the bottleneck)"))
        if "idle" in only:
            before = bench.wrk(base_bx + "/brindlex/rs/bench4k.js", 64)
            socks = bench.idle_connections(port)
            rss = status_kib(bx.p.pid, "VmRSS") / 1024.0
            bench.check_idle_open(socks)
            during = bench.wrk(base_bx + "/brindlex/rs/bench4k.js", 64)
            for s in socks:
                s.close()
            rows.append(("10k idle conns: bx_http RSS MiB", rss, 200.0, ratio(rss, 200.0), "<= 1.0 (of 200 MiB)"))
            rows.append(("10k idle conns: req/s beside them vs without", during["rps"], before["rps"],
                         ratio(during["rps"], before["rps"]), ">= 0.9"))
        if "token" in only:
            # Each bx_http round issues a grant per request; the store keeps them until at most a minute after
            # their exp (5 s), so the requests of the row bound the grants it held at the end.
            script = os.path.join(REPO, "bench", "token.lua")
            b, n = alternate(bench, (nginx, base_ng), (bx, base_bx), "/brindlex/oauth2/token", 64, script)
            rows.append(("token, 64 conns, tokens/s vs req/s", b["rps"], n["rps"], ratio(b["rps"], n["rps"]),
                         ">= 0.7"))
            cores.append(("token", b, n))
            hwm = status_kib(bx.p.pid, "VmHWM") / 1024.0
            rows.append((f"token: bx_http VmHWM MiB, <= {3 * b['requests']} grants", hwm, 0.0, float("nan"),
                         "reported"))
        bx.stop()
        if "relaycanned" in only:
            # bx_http and nginx's proxy_pass both in front of nginx answering a canned jDocument. nginx's CPU figure
            # holds its canned answers too, bx_http's does not: the row's CPU per request favours bx_http.
            bx, port = bench.start_bx(doc_port=bench.canned_port)
            script = os.path.join(bench.tmp, "post.lua")
            check_answers(base_ng + "/brindlex/ajc", ENVELOPE)
            check_answers(f"http://127.0.0.1:{port}/brindlex/aj", ENVELOPE)
            b, n = alternate(bench, (nginx, base_ng + "/brindlex/ajc"), (bx, f"http://127.0.0.1:{port}/brindlex/aj"), "",
                             64, script)
            rows.append(("relay small envelope, canned business tier, req/s", b["rps"], n["rps"],
                         ratio(b["rps"], n["rps"]), ">= 1.0"))
            cores.append(("relay, canned business tier", b, n))
            bx.stop()
        if "tls" in only:
            bx, port = bench.start_bx(tls=True)
            b = bench.handshakes(port)
            n = bench.handshakes(bench.nginx_tls)
            rows.append(("TLS 1.2 full handshakes/s (RSA 2048)", b, n, ratio(b, n), ">= 0.9"))
            bx.stop()
        if "tlsidle" in only:
            bx, port = bench.start_bx(tls=True)
            url = f"https://127.0.0.1:{port}/brindlex/rs/bench4k.js"
            bench.wrk(url, 4)
            before = bench.wrk(url, 64)
            socks = bench.idle_connections(port, tls=True)
            rss = status_kib(bx.p.pid, "VmRSS") / 1024.0
            bench.check_idle_open(socks)
            during = bench.wrk(url, 64)
            for s in socks:
                s.close()
            rows.append(("10k idle TLS conns: bx_http RSS MiB", rss, 200.0, ratio(rss, 200.0), "<= 1.0 (of 200 MiB)"))
            rows.append(("10k idle TLS conns: TLS req/s beside them vs without", during["rps"], before["rps"],
                         ratio(during["rps"], before["rps"]), ">= 0.9"))
            bx.stop()
        nginx.stop()
        if "transfer" in only:
            size = (256 if args.quick else 1024) * 1024 * 1024
            copy = loopback_copy_mbps(size)
            up, down, hwm, ceiling, cpu = transfers(size)
            label = f"{size >> 20} MiB"
            rows.append((f"upload {label} MB/s vs plain loopback copy", up, copy, ratio(up, copy), ">= 300 MB/s"))
            rows.append((f"download {label} MB/s vs plain loopback copy", down, copy, ratio(down, copy),
                         ">= 300 MB/s"))
            for kind, mbps in (("upload", up), ("download", down)):
                if kind in ceiling:
                    rows.append((f"{kind} MB/s vs the fake business tier alone", mbps, ceiling[kind],
                                 ratio(mbps, ceiling[kind]), "reported (fake's ceiling)"))
            for kind, name in (("up", "upload"), ("down", "download")):
                rows.append((f"{name}: bx_http vs fake CPU s per GiB", cpu[kind][0], cpu[kind][1],
                             ratio(cpu[kind][0], cpu[kind][1]), "reported"))
            rows.append((f"upload+download {label}: bx_http peak RSS MiB", hwm, 64.0, ratio(hwm, 64.0),
                         "<= 1.0 (of 64 MiB)"))
    finally:
        bench.fake.stop()
    print(f"{'workload':48} {'bx_http':>12} {'nginx':>12} {'ratio':>7}  goal")
    for name, b, n, r, goal in rows:
        print(f"{name:48} {b:12.2f} {n:12.2f} {r:7.3f}  {goal}")
    for name, b, n in cores:
        print(f"# {name}: server CPU cores busy bx_http {b['cores']:.2f}, nginx {n['cores']:.2f}; "
              f"CPU per request bx_http/nginx {ratio(b['cores'] / b['rps'], n['cores'] / n['rps']):.2f}")
    shutil.rmtree(bench.tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
