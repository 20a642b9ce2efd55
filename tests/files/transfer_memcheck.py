#!/usr/bin/env python3
"""Memory check of the file transfer: a 1 GiB upload and a 1 GiB download through a real bx_http process
against the fake business tier in its streaming mode, on loopback. Run by hand (it takes a while):

    python3 tests/files/transfer_memcheck.py [BUILD_DIR] [--size BYTES] [--limit-mib 64]

Both transfers go through curl when it is installed (Python's own client would be the bottleneck). With wrk
installed, the fake business tier's own ceiling is measured first, on a fake of its own: one connection posting
chunk requests back to back, as bx_http does (--fake-seconds 0 skips it).

Passes when both transfers arrive whole (SHA-256 compared end to end) and the bx_http process's peak resident
memory (VmHWM in /proc/<pid>/status) stays below the limit.
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from processes import cpu_seconds, free_port, status_kib, wait_port  # noqa: E402

CHUNK = 204800
BOUNDARY = "----bxMemcheckBoundary9xQ"
PIECE = 1 << 20


def chunk_envelope(params):
    """A chunk request as bx_http writes it: compact, keys in ascending order."""
    return json.dumps({"o": {"i": {"T>": "jParameterList", "params": params}, "page_id": "memcheck"}},
                      sort_keys=True, separators=(",", ":"))


def upload_chunk_body(number, total, size):
    column = {"T>": "jColumnInfo", "isPrimaryKey": False, "columnSortDirection": 0, "maxLength": -1,
              "editable": True, "displayable": True, "required": False, "PasswordField": False}
    columns = [dict(column, columnDescription=d, columnName=n, dataType=t) for d, n, t in (
        ("Current Chunk", "CurrentChunkNum", "Integer"), ("Total Chunks", "TotalChunks", "Integer"),
        ("Data", "Data", "Binary"), ("File Token", "FileToken", "String"),
        ("Total File Size", "FileSize", "Integer"))]
    data = base64.b64encode((bytes(range(256)) * (CHUNK // 256 + 1))[:CHUNK]).decode()
    document = {"T>": "jDocument", "currentPage": 1, "totalPages": 1, "totalRecords": 1, "Complete": True,
                "Success": True, "Columns": columns,
                "Rows": [[number, total, {"T>": "Byte[]", "=": data}, "ceiling-token", size]]}
    return chunk_envelope({"sessionToken": "", "requestedDocumentID": "FILE_Upload_Chunk", "Document": document})


def lua_string(text):
    return json.dumps(text)  # a JSON string literal reads the same in Lua for this text (ASCII, no "\u")


def fake_ceiling(build, answers_path, work, seconds):
    """Chunk requests per second that the fake business tier answers on one connection, each kind on a fresh
    fake; None without wrk."""
    if seconds <= 0 or not shutil.which("wrk"):
        return None
    chunks = 4096
    scripts = {
        "upload": 'wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\n'
                  f"wrk.body = {lua_string(upload_chunk_body(1, chunks, chunks * CHUNK))}\n",
        "download": "local n = 0\nrequest = function()\n  n = n % " + str(chunks) + " + 1\n"
                    "  local body = " + lua_string(chunk_envelope({
                        "sessionToken": "", "requestedDocumentID": "FILE_Download_Chunk",
                        "FileToken": "memcheck-token", "ChunkNumber": 123456789})).replace("123456789", '" .. n .. "')
                    + '\n  return wrk.format("POST", "/getDocument", {["Content-Type"] = "application/json"}, body)\n'
                    "end\n",
    }
    rates = {}
    for kind, script in scripts.items():
        path = os.path.join(work, f"ceiling-{kind}.lua")
        with open(path, "w") as f:
            f.write(script)
        port = free_port()
        fake = subprocess.Popen([os.path.join(build, "tests", "bx_fake_bt"), str(port), answers_path],
                                stdout=subprocess.DEVNULL)
        try:
            if not wait_port(port, fake):
                raise SystemExit(f"the fake business tier did not listen on {port}")
            cpu_before = cpu_seconds(fake.pid)
            out = subprocess.run(["wrk", "-t", "1", "-c", "1", "-d", f"{seconds}s", "-s", path,
                                  f"http://127.0.0.1:{port}/getDocument"], capture_output=True, text=True).stdout
            cpu = cpu_seconds(fake.pid) - cpu_before
        finally:
            fake.kill()
            fake.wait()
        found = re.search(r"Requests/sec:\s+([\d.]+)", out)
        if not found or "Non-2xx" in out:
            raise SystemExit(f"the fake's ceiling could not be measured ({kind}):\n{out}")
        rate = float(found.group(1))
        rates[kind] = rate
        print(f"fake ceiling {kind}: {rate:.0f} chunks/s on one connection, {rate * CHUNK / 1e6:.0f} MB/s, "
              f"fake CPU {cpu / (rate * seconds) * 1e6:.0f} us per chunk")
    return rates


def upload_pieces(size, digest):
    base = bytes(range(256)) * (PIECE // 256 + 1)
    sent = 0
    block = 0
    while sent < size:
        n = min(PIECE, size - sent)
        shift = block % 256
        piece = base[shift:shift + n]
        digest.update(piece)
        yield piece
        sent += n
        block += 1


def upload_envelope(size):
    return {"o": {"page_id": "memcheck", "i": {
        "size": str(size),
        "additional_params": {"FileToken": "memcheck-token", "UploadID": "up-1", "DocID": "doc-1"}}}}


def multipart_body(size, digest):
    envelope = upload_envelope(size)
    yield (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file_data\"\r\n\r\n"
           f"{json.dumps(envelope)}\r\n--{BOUNDARY}\r\n"
           "Content-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n").encode()
    yield from upload_pieces(size, digest)
    yield f"\r\n--{BOUNDARY}--\r\n".encode()


def expected_download_sha256(size):
    digest = hashlib.sha256()
    base = bytes(range(256)) * (CHUNK // 256 + 2)
    number = 1
    left = size
    while left > 0:
        n = min(CHUNK, left)
        shift = number % 256
        digest.update(base[shift:shift + n])
        left -= n
        number += 1
    return digest.hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--size", type=int, default=1 << 30)
    parser.add_argument("--limit-mib", type=int, default=64)
    parser.add_argument("--fake-seconds", type=float, default=3, help="seconds per kind of the fake's ceiling")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

    work = tempfile.mkdtemp(prefix="bx-memcheck-")
    processes = []
    try:
        fake_port, server_port = free_port(), free_port()
        answers = {
            "documents": {"AllowedFileTypes": {"body": {"o": {"i": {
                "T>": "jDocument",
                "Columns": [{"T>": "jColumnInfo", "columnName": "AllowedTypes"}],
                "Rows": [["bin;pdf"]]}}}}},
            "file_transfer": {"download_size": args.size},
        }
        with open(os.path.join(work, "answers.json"), "w") as f:
            json.dump(answers, f)
        fake_ceiling(build, os.path.join(work, "answers.json"), work, args.fake_seconds)
        fake = subprocess.Popen([os.path.join(build, "tests", "bx_fake_bt"), str(fake_port),
                                 os.path.join(work, "answers.json")], stdout=subprocess.PIPE, text=True)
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

        peak_rss = [0]
        done = threading.Event()

        def sample():
            while not done.is_set():
                try:
                    peak_rss[0] = max(peak_rss[0], status_kib(server.pid, "VmRSS"))
                except OSError:
                    return
                time.sleep(0.05)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()

        def cpu():
            return cpu_seconds(server.pid), cpu_seconds(fake.pid)

        def busy(before):
            # What bounds a transfer: CPU of the server or of the fake, or neither (waiting on each other).
            after = cpu()
            return f"bx_http CPU {after[0] - before[0]:.1f} s, fake CPU {after[1] - before[1]:.1f} s"

        sent = hashlib.sha256()
        if shutil.which("curl"):
            # curl sends the file from the page cache: Python's client spent 2 s of CPU per GiB making the body,
            # which held the upload near 400 MB/s. The file is written before the clock starts.
            file_path = os.path.join(work, "big.bin")
            with open(file_path, "wb") as f:
                for piece in upload_pieces(args.size, sent):
                    f.write(piece)
            with open(os.path.join(work, "file_data.json"), "w") as f:
                json.dump(upload_envelope(args.size), f)
            cpu_before = cpu()
            started = time.time()
            client = subprocess.run(
                ["curl", "-sS", "-H", "Expect:", "--write-out", "%{http_code}", "-o", os.path.join(work, "up.out"),
                 "-F", f"file_data=<{os.path.join(work, 'file_data.json')}",
                 "-F", f"file=@{file_path};filename=big.bin;type=application/octet-stream",
                 f"http://127.0.0.1:{server_port}/brindlex/up"], capture_output=True, text=True)
            upload_seconds = time.time() - started
            upload_status = int(client.stdout[-3:]) if client.stdout[-3:].isdigit() else 0
            with open(os.path.join(work, "up.out"), "rb") as f:
                upload_body = f.read()
            os.remove(file_path)
        else:
            cpu_before = cpu()
            started = time.time()
            connection = http.client.HTTPConnection("127.0.0.1", server_port, timeout=300)
            connection.request("POST", "/brindlex/up", body=multipart_body(args.size, sent), encode_chunked=True,
                               headers={"Content-Type": f"multipart/form-data; boundary={BOUNDARY}",
                                        "Transfer-Encoding": "chunked"})
            answer = connection.getresponse()
            upload_body = answer.read()
            upload_status = answer.status
            connection.close()
            upload_seconds = time.time() - started
        print(f"upload: status {upload_status}, body {upload_body!r}, {upload_seconds:.1f} s, {busy(cpu_before)}")

        received = hashlib.sha256()
        got = 0
        cpu_before = cpu()
        started = time.time()
        url = f"http://127.0.0.1:{server_port}/brindlex/dn/memcheck/queued/memcheck-token/big.bin"
        if shutil.which("curl"):
            # curl takes the chunked answer apart in C: Python's client held the download at about 27 MB/s.
            client = subprocess.Popen(["curl", "-sS", "-o", "-", "--write-out", "%{stderr}%{http_code}", url],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            while True:
                piece = client.stdout.read(PIECE)
                if not piece:
                    break
                got += len(piece)
                received.update(piece)
            code = client.stderr.read().decode(errors="replace")
            client.wait()
            download_status = int(code[-3:]) if code[-3:].isdigit() else 0
            if client.returncode != 0:
                print(f"download: the answer was cut off (curl exit {client.returncode})")
        else:
            connection = http.client.HTTPConnection("127.0.0.1", server_port, timeout=300)
            connection.request("GET", url[url.index("/brindlex"):])
            answer = connection.getresponse()
            download_status = answer.status
            try:
                while True:
                    piece = answer.read(PIECE)
                    if not piece:
                        break
                    got += len(piece)
                    received.update(piece)
            except http.client.IncompleteRead as cut:
                got += len(cut.partial)
                print("download: the answer was cut off")
            connection.close()
        print(f"download: status {download_status}, {got} bytes, {time.time() - started:.1f} s, {busy(cpu_before)}")

        done.set()
        hwm = status_kib(server.pid, "VmHWM")
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=20)
        fake.send_signal(signal.SIGTERM)
        fake_out, _ = fake.communicate(timeout=20)
        print(fake_out.strip())

        uploaded = [line for line in fake_out.splitlines() if line.startswith("uploaded ")]
        upload_ok = (upload_status == 200 and upload_body == b"" and uploaded
                     and uploaded[0].endswith(f" {args.size} bytes sha256 {sent.hexdigest()}"))
        download_ok = download_status == 200 and got == args.size and \
            received.hexdigest() == expected_download_sha256(args.size)
        memory_ok = hwm < args.limit_mib * 1024
        print(f"bx_http VmHWM {hwm} KiB ({hwm / 1024:.1f} MiB), highest VmRSS sampled {peak_rss[0]} KiB, "
              f"limit {args.limit_mib} MiB")
        if not (upload_ok and download_ok):
            for name in sorted(os.listdir(os.path.join(root, "logs"))):
                with open(os.path.join(root, "logs", name), errors="replace") as f:
                    print("".join(f.readlines()[-20:])[-4000:])
        print(f"upload {'ok' if upload_ok else 'FAILED'}, download {'ok' if download_ok else 'FAILED'}, "
              f"memory {'ok' if memory_ok else 'FAILED'}")
        return 0 if upload_ok and download_ok and memory_ok else 1
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
