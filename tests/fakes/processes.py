"""What the benchmark and memory-check scripts need of the processes they start: free ports, waiting for a
listener, and a process's memory and CPU figures from /proc."""
import os
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, process=None, limit=15.0):
    """True once something listens on 127.0.0.1:port; False after limit seconds, or as soon as process ends."""
    deadline = time.time() + limit
    while time.time() < deadline:
        if process is not None and process.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def status_kib(pid, field):
    """A figure of /proc/PID/status in KiB (VmRSS, VmHWM), 0 when it is missing."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid, with_children=False):
    """User and system time of the process (and of its direct children: nginx's workers)."""
    pids = [pid]
    if with_children:
        pids += [int(c) for c in subprocess.run(["pgrep", "-P", str(pid)], capture_output=True,
                                                text=True).stdout.split()]
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError):
            pass
    return total / os.sysconf("SC_CLK_TCK")
