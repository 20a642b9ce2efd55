#!/usr/bin/env python3
"""Report benchmarks, each against a bare peer in the same run on the same machine.

pdf:  a 10,000-row report PDF end to end through bx_http and the fake, against the converter run bare with the
      same arguments on the page that "fl" returns for the same report; alternating, median of 5. Also
      bx_http's CPU time for the request against the bare run's user plus system time.
html: a 1,000,000-row report page (about 100 MB of CSV): bx_http's VmHWM over the request, and the time end
      to end against a /brindlex/dn/ download of the same data file from the same fake.

Run after scripts/build.sh:  python3 bench/report.py [--only pdf|html] [--rounds N]
"""
import argparse, os, resource, shutil, socket, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fakes"))
from processes import cpu_seconds, free_port, status_kib, wait_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
META_TOKEN = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
DATA_TOKEN = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f1"
# What the handler passes for the bench meta's page style (8.5in x 11in, top and bottom margins .5in).
CONVERTER_ARGS = ["--quiet", "--encoding", "utf-8", "--disable-javascript", "--disable-local-file-access",
                  "--page-width", "8.5in", "--page-height", "11in",
                  "--margin-top", "12.70mm", "--margin-right", "10.00mm", "--margin-bottom", "12.70mm",
                  "--margin-left", "10.00mm"]




def get(port, target, into=None):
    """One GET; the body goes to the file `into` or is counted. Returns (status, bytes, seconds)."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % target).encode())
        raw = b""
        while b"\r\n\r\n" not in raw:
            chunk = s.recv(65536)
            if not chunk:
                break
            raw += chunk
        head, _, rest = raw.partition(b"\r\n\r\n")
        status = int(head.split(b" ")[1])
        out = open(into, "wb") if into else None
        total = len(rest)
        if out:
            out.write(rest)
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            total += len(chunk)
            if out:
                out.write(chunk)
        if out:
            out.close()
    return status, total, time.monotonic() - started




class Setup:
    def __init__(self, rows):
        self.dir = tempfile.mkdtemp(prefix="bxbench-report-")
        self.fake_port, self.port = free_port(), free_port()
        self.fake = subprocess.Popen([os.path.join(BUILD, "tests", "bx_report_fake_bt"), str(self.fake_port),
                                      str(rows), os.path.join(ROOT, "bench", "data", "report_meta.json")],
                                     stdout=subprocess.PIPE)
        assert self.fake.stdout.readline().strip() == b"ready"
        root = os.path.join(self.dir, "bxhttp")
        os.makedirs(os.path.join(root, "res_admin"))
        with open(os.path.join(root, "res_admin", "res_admin_settings.txt"), "w") as f:
            f.write('{"locals":{"use_unencrypted_http":true,"debug":false,"port":%d,'
                    '"get_doc_url":"http://127.0.0.1:%d/getDocument"}}' % (self.port, self.fake_port))
        exe = os.path.join(self.dir, "bx_http")
        os.symlink(os.path.join(BUILD, "src", "bx_http"), exe)
        self.server = subprocess.Popen([exe, "debug"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(self.port, limit=30):
            raise RuntimeError("port %d never opened" % self.port)

    def close(self):
        for p in (self.server, self.fake):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def bench_pdf(rounds):
    setup = Setup(10000)
    try:
        page = os.path.join(setup.dir, "page.htm")
        status, _, _ = get(setup.port, "/brindlex/rp/fl/t/Clients.htm", page)
        assert status == 200
        served, bare, served_cpu, bare_cpu = [], [], [], []
        for i in range(rounds):
            for which in (("served", "bare") if i % 2 == 0 else ("bare", "served")):
                if which == "served":
                    before = cpu_seconds(setup.server.pid)
                    status, size, seconds = get(setup.port, "/brindlex/rp/pdf/t/Clients.pdf")
                    assert status == 200 and size > 0, status
                    served.append(seconds)
                    served_cpu.append(cpu_seconds(setup.server.pid) - before)
                else:
                    started = time.monotonic()
                    child = subprocess.Popen(["/usr/bin/wkhtmltopdf"] + CONVERTER_ARGS +
                                             [page, os.path.join(setup.dir, "bare.pdf")],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    _, _, usage = os.wait4(child.pid, 0)
                    bare.append(time.monotonic() - started)
                    bare_cpu.append(usage.ru_utime + usage.ru_stime)
        s, b = statistics.median(served), statistics.median(bare)
        print("report PDF 10,000 rows: bx_http %.2f s, bare converter %.2f s, ratio %.3f (goal <= 1.10)" % (s, b, s / b))
        c, bc = statistics.median(served_cpu), statistics.median(bare_cpu)
        print("report PDF 10,000 rows: bx_http CPU %.3f s, bare converter CPU %.2f s, ratio %.4f (goal <= 0.05)"
              % (c, bc, c / bc))
    finally:
        setup.close()


def bench_html():
    setup = Setup(1000000)
    try:
        status, size, dn = get(setup.port, "/brindlex/dn/pg/queued/%s/data.csv" % DATA_TOKEN)
        assert status == 200, status
        status, page, fl = get(setup.port, "/brindlex/rp/fl/t/Clients.htm")
        assert status == 200, status
        hwm = status_kib(setup.server.pid, "VmHWM") / 1024
        print("report HTML 1,000,000 rows (%.0f MB CSV, %.0f MB page): %.2f s, /dn/ of the CSV %.2f s, ratio %.3f"
              " (goal <= 1.5)" % (size / 1e6, page / 1e6, fl, dn, fl / dn))
        print("report HTML 1,000,000 rows: bx_http VmHWM %.1f MiB (goal <= 64)" % hwm)
    finally:
        setup.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", choices=["pdf", "html"])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if args.only in (None, "html"):
        bench_html()
    if args.only in (None, "pdf"):
        bench_pdf(args.rounds)


if __name__ == "__main__":
    sys.exit(main())
