#!/usr/bin/env python3
"""User-space instructions per relayed request of bx_http, counted by valgrind's callgrind on the server while
one keep-alive client posts a fixed number of envelopes after a warm-up: a figure that stays put on a busy
machine, where requests/s move by a third between runs. Compares several builds of the server in one run:

    python3 bench/relay_instructions.py [--requests 1000] [--exe build/src/bx_http --exe /tmp/old_bx_http]

Rows: the bench's small envelope with the fake's small jDocument, and the same envelope answered by a
jDocument of 300 rows (about 64 KiB of answer). With --keep DIR each run's profiles (one file per thread) stay in a
folder of DIR; `python3 bench/callgrind_top.py FOLDER` lists where the instructions went."""

import argparse
import glob
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fakes"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from processes import free_port, wait_port  # noqa: E402
from bench import rows_answer  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKE = os.path.join(REPO, "build", "tests", "bx_fake_bt")


def envelope(document):
    return json.dumps({"o": {"page_id": "bench01", "i": {"T>": "jParameterList", "params": {
        "requestedDocumentID": document, "sessionToken": "", "Name": "bench"}}}})


def post_many(port, body, count):
    connection = http.client.HTTPConnection("127.0.0.1", port)
    size = 0
    for _ in range(count):
        connection.request("POST", "/brindlex/aj", body, {"Content-Type": "application/json"})
        answer = connection.getresponse()
        data = answer.read()
        if answer.status != 200 or b"err_id" in data:
            raise SystemExit(f"relay answered {answer.status}: {data[:200]!r}")
        size = len(data)
    connection.close()
    return size


def measure(exe, fake_port, document, count, keep=None):
    tmp = tempfile.mkdtemp(prefix="bxinstr-")
    try:
        root = os.path.join(tmp, "bxhttp")
        os.makedirs(os.path.join(root, "res_admin"))
        os.makedirs(os.path.join(root, "rs"))
        port = free_port()
        with open(os.path.join(root, "res_admin", "res_admin_settings.txt"), "w") as f:
            json.dump({"locals": {"get_doc_url": f"http://127.0.0.1:{fake_port}/getDocument", "debug": False,
                                  "use_unencrypted_http": True, "port": port}}, f)
        os.symlink(os.path.abspath(exe), os.path.join(tmp, "bx_http"))
        log = open(os.path.join(tmp, "bx.log"), "wb")
        out_file = os.path.join(tmp, "callgrind.out")
        # One profile per thread: with the threads merged, the dump after a zeroing credited about 6k instructions
        # per request to OpenSSL functions that the threads' own profiles show were not run.
        server = subprocess.Popen(["valgrind", "--tool=callgrind", "--separate-threads=yes",
                                   f"--callgrind-out-file={out_file}",
                                   os.path.join(tmp, "bx_http"), "debug"], stdout=log, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL)
        assert wait_port(port, server, limit=60.0), "bx_http did not start"
        body = envelope(document)
        post_many(port, body, 200)  # warm: pools, first allocations
        subprocess.run(["callgrind_control", "-z", str(server.pid)], capture_output=True, check=True)
        size = post_many(port, body, count)
        subprocess.run(["callgrind_control", "-d", str(server.pid)], capture_output=True, check=True)
        server.send_signal(signal.SIGTERM)
        server.wait(60)
        log.close()
        # The idle server's own count between the requests is a few thousand instructions: negligible.
        instructions = 0
        dumps = glob.glob(out_file + ".1-*")  # the dump after the counted requests, one file per thread
        assert dumps, "callgrind wrote no dump"
        for dump in dumps:
            with open(dump) as f:
                instructions += int(re.search(r"^summary:\s+(\d+)", f.read(), re.M).group(1))
            if keep:
                os.makedirs(keep, exist_ok=True)
                shutil.copy(dump, keep)
        return instructions / count, size
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--requests", type=int, default=1000)
    parser.add_argument("--exe", action="append", help="a bx_http build (default build/src/bx_http)")
    parser.add_argument("--keep", help="folder for the callgrind profiles (callgrind_annotate reads them)")
    args = parser.parse_args()
    exes = args.exe or [os.path.join(REPO, "build", "src", "bx_http")]
    tmp = tempfile.mkdtemp(prefix="bxinstr-fake-")
    answers = os.path.join(tmp, "answers.json")
    with open(answers, "w") as f:
        json.dump({"default": {"status": 200, "body_text": json.dumps(
            {"o": {"page_id": "bench01", "i": {"T>": "jDocument", "Cols": [], "Rows": []}}})},
            "documents": {"Rows300": {"status": 200, "body_text": rows_answer(300)}}}, f)
    fake_port = free_port()
    fake_log = open(os.path.join(tmp, "fake.log"), "wb")
    fake = subprocess.Popen([FAKE, "--threads", "2", str(fake_port), answers], stdout=fake_log,
                            stderr=subprocess.STDOUT)
    try:
        assert wait_port(fake_port, fake, limit=10.0), "fake business tier did not start"
        print(f"# {time.strftime('%Y-%m-%d %H:%M')} requests={args.requests} load={os.getloadavg()[0]:.1f}")
        print(f"{'row':28} {'build':40} {'instr/req':>10} {'answer B':>9}")
        keep_names = []
        for label, document in (("small envelope", "Ping"), ("300 rows answer", "Rows300")):
            for exe in exes:
                keep = None
                if args.keep:
                    os.makedirs(args.keep, exist_ok=True)
                    keep = os.path.join(args.keep, f"{label.replace(' ', '_')}.{len(keep_names)}")
                    keep_names.append(keep)
                per_request, size = measure(exe, fake_port, document, args.requests, keep)
                print(f"{label:28} {exe[-40:]:40} {per_request:10.0f} {size:9d}")
    finally:
        fake.send_signal(signal.SIGTERM)
        fake.wait(10)
        fake_log.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
