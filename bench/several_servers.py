#!/usr/bin/env python3
"""Several servers behind one load balancer, on this machine: the token endpoint and the bearer-authenticated
relay with the grant store in Redis beside the in-process store, and two bx_http nodes behind nginx beside one
node alone. Each pair runs alternately in one run on the same fake business tier, so only the ratios count."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as B  # noqa: E402


def write_settings(root, port, fake_port, extra):
    os.makedirs(os.path.join(root, "res_admin"), exist_ok=True)
    os.makedirs(os.path.join(root, "rs", "img"), exist_ok=True)
    locals_ = {"get_doc_url": f"http://127.0.0.1:{fake_port}/getDocument", "debug": False,
               "use_unencrypted_http": True, "port": port}
    locals_.update(extra)
    with open(os.path.join(root, "res_admin", "res_admin_settings.txt"), "w") as f:
        json.dump({"locals": locals_}, f)


def start_node(bench, name, cpus, extra):
    """A bx_http in a root of its own below the bench folder, pinned to cpus."""
    folder = os.path.join(bench.tmp, name)
    os.makedirs(folder, exist_ok=True)
    port = B.free_port()
    write_settings(os.path.join(folder, "bxhttp"), port, bench.fake_port, extra)
    exe = os.path.join(folder, "bx_http")
    if not os.path.exists(exe):
        os.symlink(B.EXE, exe)
    proc = B.Proc(B.pinned([exe, "debug"], cpus), os.path.join(folder, "bx.log"))
    assert B.wait_port(port, limit=10.0), f"{name} did not start"
    return proc, f"http://127.0.0.1:{port}"


def split_cpus():
    """The server cores less the last one, and the last one: the store gets a core of its own, as it would have
    a machine of its own, so the row measures what the nodes pay for it rather than a store starved by them."""
    first, last = (int(c) for c in B.SERVER_CPUS.split("-")) if "-" in B.SERVER_CPUS else (0, 0)
    if last - first < 2:
        return B.SERVER_CPUS, B.SERVER_CPUS
    return f"{first}-{last - 1}", str(last)


def start_redis(bench):
    port = B.free_port()
    proc = B.Proc(B.pinned(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                            "--appendonly", "no", "--dir", bench.tmp], split_cpus()[1]),
                  os.path.join(bench.tmp, "redis.log"))
    assert B.wait_port(port, limit=10.0), "redis-server did not start"
    return proc, f"redis://127.0.0.1:{port}/0"


def start_balancer(bench, nodes):
    """nginx round-robin over the nodes, keep-alive to each, the client's Host passed on (the token endpoint
    checks the assertion's aud against it)."""
    port = B.free_port()
    servers = "".join(f"server {base[len('http://'):]};" for _, base in nodes)
    conf = os.path.join(bench.tmp, "balancer.conf")
    with open(conf, "w") as f:
        f.write(f"""
worker_processes {B.SERVER_THREADS if B.PIN else B.THREADS};
worker_rlimit_nofile 65536;
pid {bench.tmp}/balancer.pid;
error_log {bench.tmp}/balancer-error.log;
daemon off;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  keepalive_timeout 75s;
  keepalive_requests 1000000;
  upstream nodes {{ {servers} keepalive 256; }}
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://nodes;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
    }}
  }}
}}
""")
    proc = B.Proc(B.pinned(["nginx", "-c", conf, "-p", bench.tmp], split_cpus()[0]),
                  os.path.join(bench.tmp, "balancer.log"))
    assert B.wait_port(port, limit=10.0), "nginx did not start"
    return proc, f"http://127.0.0.1:{port}"


def b64url(data):
    import base64
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def grant(base, lifetime=280):
    """One access token from the node, for the bearer rows (the fake answers VerifyJWT without a signature)."""
    now = int(time.time())
    host = base[len("http://"):]
    claims = {"aud": f"http://{host}/brindlex/aj", "exp": now + lifetime, "iat": now, "nbf": now, "iss": "bench",
              "sub": "bench", "jti": f"bench-{now}-{os.getpid()}-{time.monotonic_ns()}"}
    assertion = ".".join([b64url(b'{"alg":"RS384","typ":"JWT"}'), b64url(json.dumps(claims).encode()), "c2ln"])
    body = ("grant_type=client_credentials&client_assertion_type="
            "urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-bearer&client_assertion=" + assertion)
    for _ in range(100):  # the node's store connections open beside its start-up
        try:
            request = urllib.request.Request(base + "/brindlex/oauth2/token", data=body.encode(),
                                             headers={"Content-Type": "application/x-www-form-urlencoded"})
            with urllib.request.urlopen(request, timeout=5) as answer:
                return json.load(answer)["access_token"]
        except Exception:
            time.sleep(0.1)
    raise SystemExit(f"no grant from {base}")


def bearer_script(bench, name, token):
    path = os.path.join(bench.tmp, f"{name}.lua")
    with open(path, "w") as f:
        f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\n'
                f'wrk.headers["Authorization"] = "Bearer {token}"\n'
                f"wrk.body = {json.dumps(B.ENVELOPE)}\n")
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="a few seconds per round")
    parser.add_argument("--no-pin", action="store_true", help="servers and wrk share every core")
    args = parser.parse_args()
    B.PIN = not args.no_pin
    seconds = 2 if args.quick else 10
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    bench = B.Bench(seconds)
    rows, procs, notes = [], [], []
    print(f"# {time.strftime('%Y-%m-%d')} cores={B.THREADS} wrk threads={B.WRK_THREADS} seconds={seconds} "
          + (f"wrk on cores {B.WRK_CPUS}, bx_http and nginx on {split_cpus()[0]}, redis-server on {split_cpus()[1]}"
             if B.PIN else "unpinned"))
    try:
        redis, url = start_redis(bench)
        procs.append(redis)
        nodes_cpus = split_cpus()[0]
        local = start_node(bench, "local", nodes_cpus, {})
        shared = start_node(bench, "shared", nodes_cpus, {"grant_store_url": url})
        procs += [local[0], shared[0]]

        token_script = os.path.join(B.REPO, "bench", "token.lua")
        r, l = B.alternate(bench, local, shared, "/brindlex/oauth2/token", 64, token_script)
        rows.append(("token, 64 conns, tokens/s", r["rps"], l["rps"], B.ratio(r["rps"], l["rps"]), ">= 0.8"))

        local_relay = bearer_script(bench, "bearer-local", grant(local[1]))
        shared_relay = bearer_script(bench, "bearer-shared", grant(shared[1]))
        runs = {"local": [], "shared": []}
        for i in range(3):
            order = [("local", local, local_relay), ("shared", shared, shared_relay)]
            for which, (proc, base), script in (order if i % 2 == 0 else order[::-1]):
                store_before = B.cpu_seconds(redis.p.pid)
                run = bench.wrk(base + "/brindlex/aj", 64, script, server=proc)
                run["store_cores"] = (B.cpu_seconds(redis.p.pid) - store_before) / bench.seconds
                B.check(run)
                runs[which].append(run)
        r, l = B.median_run(runs["shared"]), B.median_run(runs["local"])
        notes.append(f"# bearer relay: CPU cores busy bx_http {r['cores']:.2f} with the store, {l['cores']:.2f} "
                     f"without; redis-server {r['store_cores']:.2f}")
        rows.append(("bearer relay, 64 conns, req/s", r["rps"], l["rps"], B.ratio(r["rps"], l["rps"]), ">= 0.8"))
        local[0].stop()
        procs.remove(local[0])

        # Two nodes on halves of the same cores behind nginx, against the shared-store node alone on all of them.
        cpus = [int(c) for c in range(int(nodes_cpus.split("-")[0]), int(nodes_cpus.split("-")[-1]) + 1)]
        half = max(1, len(cpus) // 2)
        first = f"{cpus[0]}-{cpus[half - 1]}"
        second = f"{cpus[half]}-{cpus[-1]}" if len(cpus) > 1 else first
        node_a = start_node(bench, "node-a", first, {"grant_store_url": url})
        node_b = start_node(bench, "node-b", second, {"grant_store_url": url})
        procs += [node_a[0], node_b[0]]
        balancer = start_balancer(bench, [node_a, node_b])
        procs.append(balancer[0])
        pair_relay = bearer_script(bench, "bearer-pair", grant(balancer[1]))
        one_relay = bearer_script(bench, "bearer-one", grant(shared[1]))
        runs = {"one": [], "pair": []}
        for i in range(3):
            order = [("one", shared, one_relay), ("pair", balancer, pair_relay)]
            for which, (proc, base), script in (order if i % 2 == 0 else order[::-1]):
                run = bench.wrk(base + "/brindlex/aj", 64, script)
                B.check(run)
                runs[which].append(run)
        p, o = B.median_run(runs["pair"]), B.median_run(runs["one"])
        rows.append(("bearer relay: 2 nodes + nginx vs 1 node, req/s", p["rps"], o["rps"], B.ratio(p["rps"], o["rps"]),
                     "reported"))
    finally:
        for proc in procs:
            proc.stop()
        bench.fake.stop()
    print(f"{'workload':48} {'redis/pair':>12} {'local/one':>12} {'ratio':>7}  goal")
    for name, a, b, r, goal in rows:
        print(f"{name:48} {a:12.2f} {b:12.2f} {r:7.3f}  {goal}")
    for note in notes:
        print(note)
    shutil.rmtree(bench.tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
