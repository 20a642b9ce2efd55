#!/usr/bin/env python3
"""Memory check of the relay: many large envelopes posted at once to a real bx_http process against the fake
business tier, with small relay requests and static files asked for beside them. Run by hand:

    python3 tests/gateway/relay_memcheck.py [BUILD_DIR] [--posts 100] [--size-mib 16] [--shape rows]
                                            [--limit-mib 1024] [--settle 60]

Passes when the bx_http process's peak resident memory (VmHWM in /proc/<pid>/status) stays below the limit,
every large post gets an answer (the relayed document, or an error object), and every small relay request and
static file is answered while the large posts are under way. --posts 1 with another --shape measures how much
memory one envelope of that shape takes.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from processes import free_port, status_kib, wait_port  # noqa: E402

SHAPES = {
    # A result page: rows of a few cells (number, name, date, amount, flag).
    "rows": ('[1234,"Smith","2024-01-01",12.5,true]', 0),
    # Small objects, one member each.
    "objects": ('{"a":1}', 0),
    # The worst shape measured: zeros nested as deep as the decoder allows.
    "deep": ("0", 58),
}





def envelope(document_id, data):
    return ('{"o":{"page_id":"memcheck","i":{"T>":"jParameterList","params":{"requestedDocumentID":"'
            + document_id + '","data":' + data + "}}}}").encode()


def large_body(size, shape):
    unit, depth = SHAPES[shape]
    count = max(1, (size - 200 - 2 * depth) // (len(unit) + 1))
    return envelope("Large", "[" * depth + "[" + ",".join([unit] * count) + "]" + "]" * depth)


def exchange(port, request, timeout):
    """Sends the request while reading the answer, so an answer given before the body was read still arrives.
    Gives (status, body) or (None, reason)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        send_error = []

        def send():
            try:
                s.sendall(request)
            except OSError as e:
                send_error.append(e)

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        data = bytearray()
        try:
            while True:
                head_end = data.find(b"\r\n\r\n", 0, 1 << 16)
                if head_end >= 0:
                    head = data[:head_end].decode("latin-1")
                    length = 0
                    for line in head.split("\r\n")[1:]:
                        name, _, value = line.partition(":")
                        if name.strip().lower() == "content-length":
                            length = int(value.strip())
                    if len(data) >= head_end + 4 + length:
                        return int(head.split()[1]), bytes(data[head_end + 4:head_end + 4 + length])
                piece = s.recv(1 << 16)
                if not piece:
                    return None, f"closed after {len(data)} bytes"
                data += piece
        except OSError as e:
            return None, f"{type(e).__name__}: {e}"
        finally:
            sender.join(timeout=1)


def post(port, target, body, timeout=300):
    head = (f"POST {target} HTTP/1.1\r\nHost: memcheck\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    return exchange(port, head + body, timeout)


def get(port, target, timeout=30):
    return exchange(port, f"GET {target} HTTP/1.1\r\nHost: memcheck\r\nConnection: close\r\n\r\n".encode(),
                    timeout)


def kind_of(status, body):
    if status != 200:
        return f"status {status}: {body!r}"[:200]
    try:
        answer = json.loads(body)
    except ValueError:
        return "not JSON"
    if "err_id" in answer:
        return "error object"
    return "relayed" if "cmds" in answer.get("o", {}).get("i", {}) else "other JSON"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--posts", type=int, default=100)
    parser.add_argument("--size-mib", type=float, default=16)
    parser.add_argument("--shape", choices=sorted(SHAPES), default="rows")
    parser.add_argument("--limit-mib", type=int, default=1024)
    parser.add_argument("--answer-mib", type=float, default=0,
                        help="the business tier answers the large posts with a document of this size and shape")
    parser.add_argument("--settle", type=float, default=0,
                        help="after the posts, wait this many seconds, and fail if VmRSS is not then within 2x of "
                             "the resident size before them")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

    work = tempfile.mkdtemp(prefix="bx-relaycheck-")
    processes = []
    try:
        fake_port, server_port = free_port(), free_port()
        small_answer = {"o": {"i": {"T>": "jDocument", "Columns": [], "Rows": [[1, "x"]], "Success": True}}}
        answers = {"default": {"body": small_answer}}
        if args.answer_mib:
            answers["documents"] = {"Large": {"body_text": large_body(int(args.answer_mib * 1024 * 1024),
                                                                      args.shape).decode()}}
        with open(os.path.join(work, "answers.json"), "w") as f:
            json.dump(answers, f)
        fake = subprocess.Popen([os.path.join(build, "tests", "bx_fake_bt"), "--threads", "4", str(fake_port),
                                 os.path.join(work, "answers.json")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(fake)
        if not wait_port(fake_port, fake):
            raise SystemExit(f"the fake business tier did not listen on {fake_port} (exit {fake.poll()})")

        root = os.path.join(work, "bxhttp")
        os.makedirs(os.path.join(root, "res_admin"))
        shutil.copytree(os.path.join(source, "sample", "bxhttp", "rs"), os.path.join(root, "rs"))
        with open(os.path.join(root, "res_admin", "res_admin_settings.txt"), "w") as f:
            json.dump({"locals": {"debug": False, "use_unencrypted_http": True, "port": server_port,
                                  "get_doc_url": f"http://127.0.0.1:{fake_port}/getDocument"}}, f)
        os.symlink(os.path.join(build, "src", "bx_http"), os.path.join(work, "bx_http"))
        server = subprocess.Popen([os.path.join(work, "bx_http"), "debug"], cwd=work,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(server)
        if not wait_port(server_port, server):
            raise SystemExit(f"bx_http did not listen on {server_port} (exit {server.poll()})")

        small = envelope("Small", "[1,2,3]")
        status, body = post(server_port, "/brindlex/aj", small)
        if kind_of(status, body) != "relayed":
            raise SystemExit(f"a small relay request before the run failed: {status} {body[:200]!r}")
        idle_kib = status_kib(server.pid, "VmRSS")

        large = large_body(int(args.size_mib * 1024 * 1024), args.shape)
        print(f"{args.posts} posts of {len(large)} bytes ({args.shape})"
              + (f", answered with {args.answer_mib:g} MiB" if args.answer_mib else "")
              + f", bx_http resident before: {idle_kib / 1024:.1f} MiB")

        results = [None] * args.posts
        started = time.time()
        rss_trace = []  # (seconds, KiB), once a second
        done = threading.Event()

        def sample():
            while not done.wait(1.0):
                try:
                    rss_trace.append((time.time() - started, status_kib(server.pid, "VmRSS")))
                except OSError:
                    return

        threading.Thread(target=sample, daemon=True).start()

        def one(n):
            status, body = post(server_port, "/brindlex/aj", large)
            results[n] = (kind_of(status, body) if status is not None else body, time.time() - started)

        posters = [threading.Thread(target=one, args=(n,), daemon=True) for n in range(args.posts)]
        for poster in posters:
            poster.start()

        # Beside the large posts: small relay requests and a static file, one after the other.
        side = {"relay": [0, 0, 0.0], "static": [0, 0, 0.0]}  # answered well, failed, slowest seconds
        while any(poster.is_alive() for poster in posters):
            for name, ask in (("relay", lambda: post(server_port, "/brindlex/aj", small, 30)),
                              ("static", lambda: get(server_port, "/brindlex/rs/index.js"))):
                t = time.time()
                status, body = ask()
                took = time.time() - t
                good = (kind_of(status, body) == "relayed") if name == "relay" else (status == 200 and body)
                side[name][0 if good else 1] += 1
                side[name][2] = max(side[name][2], took)
            time.sleep(0.05)
        for poster in posters:
            poster.join()
        elapsed = time.time() - started
        done.set()

        settle_ok = True
        if args.settle:
            limit_kib = 2 * idle_kib
            rss = status_kib(server.pid, "VmRSS")
            at_end = rss
            settle_from = time.time()
            marks = []  # every 10 s: what a quiet minute looks like, not only its end
            while time.time() - settle_from < args.settle:
                time.sleep(1)
                rss = status_kib(server.pid, "VmRSS")
                if round(time.time() - settle_from) % 10 == 0:
                    marks.append(f"{rss / 1024:.1f}")
            settle_ok = rss <= limit_kib
            print("VmRSS MiB every 10 s after the burst:", " ".join(marks))
            print(f"VmRSS at the burst's end {at_end / 1024:.1f} MiB, {time.time() - settle_from:.0f} s later "
                  f"{rss / 1024:.1f} MiB (fresh {idle_kib / 1024:.1f} MiB, limit 2x): "
                  f"{'ok' if settle_ok else 'FAILED'}; of it anonymous {status_kib(server.pid, 'RssAnon') / 1024:.1f} MiB, "
                  f"files {status_kib(server.pid, 'RssFile') / 1024:.1f} MiB")

        hwm = status_kib(server.pid, "VmHWM")
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=20)
        log_text = ""  # read once the server has written it out
        for name in sorted(os.listdir(os.path.join(root, "logs"))):
            with open(os.path.join(root, "logs", name), errors="replace") as f:
                log_text += f.read()

        kinds = {}
        for kind, _ in results:
            kinds[kind] = kinds.get(kind, 0) + 1
        relayed_times = sorted(t for kind, t in results if kind == "relayed")
        print(f"large posts after {elapsed:.1f} s: " + ", ".join(f"{n} {k}" for k, n in sorted(kinds.items())))
        if relayed_times:
            print(f"relayed ones answered between {relayed_times[0]:.1f} s and {relayed_times[-1]:.1f} s")
        print("budget refusals in the log (8k51mpt4ye):", log_text.count("SourceId: 8k51mpt4ye"))
        for name, (good, bad, slowest) in side.items():
            print(f"{name} beside them: {good} answered, {bad} failed, slowest {slowest:.2f} s")
        memory_ok = hwm < args.limit_mib * 1024
        if rss_trace:
            when, most = max(rss_trace, key=lambda sample: sample[1])
            print(f"highest VmRSS sampled: {most / 1024:.1f} MiB at {when:.0f} s; every 10 s: "
                  + " ".join(f"{kib / 1024:.0f}" for _, kib in rss_trace[::10]))
        print(f"bx_http VmHWM {hwm} KiB ({hwm / 1024:.1f} MiB), limit {args.limit_mib} MiB")
        answered_ok = all(kind in ("relayed", "error object") for kind, _ in results)
        side_ok = all(bad == 0 and good > 0 for good, bad, _ in side.values())
        print(f"memory {'ok' if memory_ok else 'FAILED'}, large posts {'ok' if answered_ok else 'FAILED'}, "
              f"small requests {'ok' if side_ok else 'FAILED'}")
        return 0 if memory_ok and answered_ok and side_ok and settle_ok else 1
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
