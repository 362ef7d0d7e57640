#!/usr/bin/env python3
"""Download benchmark: Pelquin's server against Python's http.server and nginx.

All servers run one after the other in this one run, on the same generated data in a temporary
folder, on 127.0.0.1 only. Every child process and file is removed at the end, however the run
ends. See bench/README.md.
"""

import argparse
import ctypes
import http.client
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

GIB = 1024**3
MIB = 1024**2
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
HOST = "127.0.0.1"

# Islands of random bytes in the otherwise sparse big file: the ranges are checked against them.
ISLAND_EVERY = 64 * MIB
ISLAND_SIZE = 1 * MIB


class BenchError(Exception):
    pass


# ----------------------------------------------------------------------------- process accounting


def _stat_fields(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        data = f.read()
    # The command name may hold blanks and parentheses; the fields follow the last ")".
    return data[data.rindex(b")") + 2 :].split()


def process_tree(root_pid):
    """root_pid and all its descendants (nginx keeps its workers as child processes)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            ppid = int(_stat_fields(entry)[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def cpu_seconds(root_pid):
    """User plus system time of the whole process tree, all threads included."""
    total = 0
    for pid in process_tree(root_pid):
        try:
            fields = _stat_fields(pid)
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / CLK_TCK


def rss_bytes(root_pid):
    total = 0
    for pid in process_tree(root_pid):
        try:
            with open(f"/proc/{pid}/statm") as f:
                total += int(f.read().split()[1]) * PAGE_SIZE
        except (OSError, ValueError, IndexError):
            continue
    return total


class RssSampler:
    """Samples the tree's resident memory while a measurement runs."""

    def __init__(self, pid, interval=0.01):
        self.pid, self.interval = pid, interval
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_bytes(self.pid))
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, rss_bytes(self.pid))


# ----------------------------------------------------------------------------- servers


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, deadline):
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise BenchError(f"server exited with {proc.returncode} before listening")
        try:
            with socket.create_connection((HOST, port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise BenchError("server did not start listening in time")


def _die_with_parent():
    # A benchmark killed outright must not leave a server behind.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Server:
    name = "?"

    def __init__(self, root, work):
        self.root, self.work = root, work
        self.port = free_port()
        self.proc = None
        self._log = None

    def command(self):
        raise NotImplementedError

    def start(self):
        self._log = open(self.work / f"{self.name}.log", "wb")
        # A session of its own, so stopping it reaches every process it started (nginx's workers).
        self.proc = subprocess.Popen(
            self.command(),
            stdin=subprocess.DEVNULL,
            stdout=self._log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
            preexec_fn=_die_with_parent,
        )
        wait_for_port(self.port, self.proc, time.monotonic() + 15)

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
            except ProcessLookupError:
                pass
        self.proc = None
        if self._log:
            self._log.close()

    @property
    def pid(self):
        return self.proc.pid


class PelquinServer(Server):
    name = "pelquin"

    def __init__(self, root, work, binary):
        super().__init__(root, work)
        self.binary = binary

    def command(self):
        return [str(self.binary), "--root", str(self.root), "--port", str(self.port)]


class PythonServer(Server):
    name = "python"

    def command(self):
        return [sys.executable, "-m", "http.server", str(self.port), "--bind", HOST,
                "--directory", str(self.root)]


class NginxServer(Server):
    name = "nginx"

    def __init__(self, root, work, binary, sndbuf=None):
        super().__init__(root, work)
        self.binary = binary
        self.sndbuf = sndbuf
        if sndbuf:
            self.name = f"nginx-{sndbuf}"
        self.prefix = work / self.name

    def command(self):
        self.prefix.mkdir(exist_ok=True)
        (self.prefix / "tmp").mkdir(exist_ok=True)
        p = self.prefix
        # Run as root (as in a container), the master would hand its workers to "nobody".
        user = "user nobody nogroup;\n" if os.geteuid() == 0 else ""
        conf = f"""{user}daemon off;
worker_processes auto;
pid {p}/nginx.pid;
error_log {p}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 0;
    default_type application/octet-stream;
    client_body_temp_path {p}/tmp/body;
    proxy_temp_path {p}/tmp/proxy;
    fastcgi_temp_path {p}/tmp/fastcgi;
    uwsgi_temp_path {p}/tmp/uwsgi;
    scgi_temp_path {p}/tmp/scgi;
    server {{
        listen {HOST}:{self.port}{f" sndbuf={self.sndbuf}" if self.sndbuf else ""};
        root {self.root};
        autoindex on;
    }}
}}
"""
        (p / "nginx.conf").write_text(conf)
        return [str(self.binary), "-p", str(p), "-e", str(p / "error.log"),
                "-c", str(p / "nginx.conf")]


# ----------------------------------------------------------------------------- data


def make_data(root, big_size, listing_sizes, seed):
    rng = random.Random(seed)
    root.mkdir()
    big = root / "big.bin"
    with open(big, "wb") as f:
        f.truncate(big_size)
        for offset in range(0, big_size, ISLAND_EVERY):
            f.seek(offset)
            f.write(rng.randbytes(min(ISLAND_SIZE, big_size - offset)))
    (root / "small.bin").write_bytes(rng.randbytes(4096))
    for count in listing_sizes:
        folder = root / f"list{count}"
        folder.mkdir()
        order = list(range(count))
        rng.shuffle(order)
        for i in order:
            name = f"{'Entry' if i % 2 else 'entry'} {i:06d}.txt"
            if i % 100 == 0:
                (folder / f"Folder {i:06d}").mkdir()
            else:
                os.close(os.open(folder / name, os.O_CREAT | os.O_WRONLY, 0o644))
    # nginx's workers may run as "nobody".
    for path in [root.parent, root]:
        path.chmod(0o755)
    return big


def warm_cache(path):
    with open(path, "rb") as f:
        while f.read(16 * MIB):
            pass


# ----------------------------------------------------------------------------- measures


def curl_download(port, path, max_time):
    return subprocess.Popen(
        ["curl", "-s", "-o", "/dev/null", "--max-time", str(max_time), "-w",
         "%{http_code} %{size_download}", f"http://{HOST}:{port}{path}"],
        stdout=subprocess.PIPE, text=True)


def check_download(proc, size):
    out, _ = proc.communicate()
    if proc.returncode != 0 or out.split() != ["200", str(size)]:
        raise BenchError(f"download failed: curl {proc.returncode}, {out!r}")


def measure_cpu_per_gib(server, size, runs, max_time):
    before = cpu_seconds(server.pid)
    start = time.monotonic()
    for _ in range(runs):
        check_download(curl_download(server.port, "/big.bin", max_time), size)
    wall = time.monotonic() - start
    cpu = cpu_seconds(server.pid) - before
    served = runs * size / GIB
    return {"cpu_s_per_gib": cpu / served, "single_gib_s": served / wall}


def measure_concurrent(server, size, clients, max_time):
    time.sleep(0.2)
    idle = rss_bytes(server.pid)
    with RssSampler(server.pid) as sampler:
        start = time.monotonic()
        procs = [curl_download(server.port, "/big.bin", max_time) for _ in range(clients)]
        for proc in procs:
            check_download(proc, size)
        wall = time.monotonic() - start
    return {"concurrent_gib_s": clients * size / GIB / wall,
            "peak_mib_over_idle": (sampler.peak - idle) / MIB,
            "idle_mib": idle / MIB}


def get(port, path, headers=None, timeout=30):
    conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        conn.request("GET", path, headers=headers or {})
        response = conn.getresponse()
        return response.status, response
    except BaseException:
        conn.close()
        raise


def measure_ranges(server, big, size, count, seed):
    rng = random.Random(seed)
    islands = list(range(0, size - ISLAND_SIZE + 1, ISLAND_EVERY))
    with open(big, "rb") as local:
        start = time.monotonic()
        for _ in range(count):
            # Half the ranges fall on random bytes, so wrong offsets show.
            if rng.random() < 0.5:
                first = rng.choice(islands) + rng.randrange(0, ISLAND_SIZE // 2)
            else:
                first = rng.randrange(0, size - MIB)
            last = first + MIB - 1
            status, response = get(server.port, "/big.bin", {"Range": f"bytes={first}-{last}"})
            if status != 206:
                response.close()
                return {"ranges_s": None, "ranges_note": f"answered {status}, not 206"}
            body = response.read()
            response.close()
            local.seek(first)
            if body != local.read(MIB):
                raise BenchError(f"{server.name}: wrong bytes for range {first}-{last}")
        return {"ranges_s": time.monotonic() - start}


def measure_wrk(server, seconds, threads, connections):
    out = subprocess.run(
        ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "2s",
         "-H", "Connection: close", f"http://{HOST}:{server.port}/small.bin"],
        capture_output=True, text=True, timeout=seconds + 30).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not rate:
        raise BenchError(f"{server.name}: no rate in wrk output:\n{out}")
    errors = re.search(r"Socket errors: (.*)", out)
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    note = "; ".join(filter(None, [errors and "socket errors " + errors.group(1),
                                   non_2xx and f"{non_2xx.group(1)} non-2xx"]))
    return {"wrk_req_s": float(rate.group(1)), "wrk_note": note}


def measure_listing(server, count):
    start = time.monotonic()
    status, response = get(server.port, f"/list{count}/", timeout=120)
    body = response.read()
    response.close()
    elapsed = time.monotonic() - start
    # Every name carries its number; the page must show all of them.
    shown = len(set(re.findall(rb"[Ee]ntry(?: |%20)(\d{6})\.txt", body)))
    if status != 200 or shown != count - count // 100:
        raise BenchError(f"{server.name}: listing of {count} gave {status}, {shown} names")
    return {f"list{count}_s": elapsed}


def run_all(servers, big, size, args):
    """All servers run at once and take turns in every round of every measure, so that a change
    of load on the machine falls on all of them alike. The median of the rounds counts, for
    memory the largest."""
    samples = {server.name: {} for server in servers}
    notes = {server.name: {} for server in servers}
    failed = {}
    named = [
        ("cpu", lambda server, _: measure_cpu_per_gib(server, size, 1, args.max_time)),
        ("concurrent",
         lambda server, _: measure_concurrent(server, size, args.clients, args.max_time)),
        ("ranges",
         lambda server, r: measure_ranges(server, big, size, args.ranges, args.seed + r)),
        ("wrk", lambda server, _: measure_wrk(server, args.wrk_seconds, args.wrk_threads,
                                              args.wrk_connections)),
    ] + [
        ("listing", (lambda count: lambda server, _: measure_listing(server, count))(count))
        for count in args.listings
    ]
    measures = [measure for name, measure in named if name in args.measures]
    for server in servers:
        try:
            server.start()
        except BenchError as error:
            failed[server.name] = str(error)
    deadline = time.monotonic() + args.time_limit
    for number, measure in enumerate(measures, 1):
        if time.monotonic() > deadline:
            print(f"time limit of {args.time_limit} s reached; the remaining measures are left out")
            break
        print(f"measure {number} of {len(measures)} ...", flush=True)
        for round_ in range(args.rounds):
            for server in servers:
                if server.name in failed:
                    continue
                try:
                    result = measure(server, round_)
                except BenchError as error:
                    failed[server.name] = str(error)
                    continue
                for key, value in result.items():
                    if isinstance(value, str):
                        notes[server.name][key] = value
                    elif value is not None:
                        samples[server.name].setdefault(key, []).append(value)
    results = {}
    for server in servers:
        if server.name in failed:
            print(f"{server.name} failed: {failed[server.name]}")
            log = server.work / f"{server.name}.log"
            if log.exists():
                print("  " + log.read_text(errors="replace")[-2000:])
            continue
        results[server.name] = dict(notes[server.name])
        for key, values in samples[server.name].items():
            pick = max if key == "peak_mib_over_idle" else statistics.median
            results[server.name][key] = pick(values)
    return results


# ----------------------------------------------------------------------------- report

MEASURES = [
    ("cpu_s_per_gib", "CPU s per GiB, whole file", "{:.3f}"),
    ("single_gib_s", "one download, GiB/s", "{:.2f}"),
    ("concurrent_gib_s", "8 concurrent, GiB/s total", "{:.2f}"),
    ("peak_mib_over_idle", "peak RSS over idle, MiB", "{:.1f}"),
    ("ranges_s", "random 1 MiB ranges, s", "{:.3f}"),
    ("wrk_req_s", "4 KiB, Connection: close, req/s", "{:.0f}"),
]

# (measure, peer, bound, "max" when Pelquin/peer must stay at or below the bound).
TARGETS = [
    ("cpu_s_per_gib", "nginx", 1.5, "max"),
    ("cpu_s_per_gib", "python", 1 / 3, "max"),
    ("concurrent_gib_s", "nginx", 0.9, "min"),
    ("ranges_s", "nginx", 1.2, "max"),
    ("wrk_req_s", "nginx", 0.8, "min"),
    ("list100000_s", "nginx", 1.0, "max"),
]


def report(results, rounds, listings):
    names = list(results)
    measures = MEASURES + [(f"list{n}_s", f"listing {n:,}, s", "{:.3f}") for n in listings]
    width = 34
    print()
    print(f"median of {rounds} rounds (peak memory: the largest)")
    print("".ljust(width) + "".join(n.rjust(12) for n in names))
    for key, label, fmt in measures:
        cells = []
        for n in names:
            value = results[n].get(key)
            cells.append((fmt.format(value) if value is not None else "n/a").rjust(12))
        print(label.ljust(width) + "".join(cells))
    for n in names:
        for key in ("ranges_note", "wrk_note"):
            if results[n].get(key):
                print(f"  {n}: {key[:-5]}: {results[n][key]}")
    if "pelquin" not in results:
        return
    print()
    print("Pelquin / peer".ljust(34) + "ratio   target")
    own = results["pelquin"]
    for key, peer, bound, kind in TARGETS:
        if peer not in results or own.get(key) is None or not results[peer].get(key):
            continue
        ratio = own[key] / results[peer][key]
        ok = ratio <= bound if kind == "max" else ratio >= bound
        sign = "<=" if kind == "max" else ">="
        print(f"  {key} vs {peer}".ljust(32) + f"{ratio:7.2f}   {sign} {bound:.2f}  "
              + ("met" if ok else "MISSED"))
    peak = own.get("peak_mib_over_idle")
    if peak is not None:
        print("  peak RSS over idle, MiB".ljust(32) + f"{peak:7.1f}   <= 64  "
              + ("met" if peak <= 64 else "MISSED"))


# ----------------------------------------------------------------------------- main


def find_pelquin(arg):
    if arg:
        return Path(arg)
    repo = Path(__file__).resolve().parent.parent
    candidate = repo / "build" / "bench" / "pelquin-serve"
    return candidate if candidate.exists() else None


MEASURE_NAMES = ("cpu", "concurrent", "ranges", "wrk", "listing")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pelquin", help="path of pelquin-serve (default: build/bench/)")
    parser.add_argument("--servers", default="pelquin,python,nginx,nginx-256k",
                        help="comma-separated subset to run; nginx-256k is nginx with the "
                        "256 KiB send buffer that Pelquin's listener sets")
    parser.add_argument("--size-gib", type=float, default=2.0, help="size of the big file")
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=3, help="rounds of every measure")
    parser.add_argument("--ranges", type=int, default=100)
    parser.add_argument("--wrk-seconds", type=int, default=5)
    parser.add_argument("--wrk-threads", type=int, default=4)
    parser.add_argument("--wrk-connections", type=int, default=32)
    parser.add_argument("--listings", default="10000,100000")
    parser.add_argument("--max-time", type=int, default=120, help="limit of one download, s")
    parser.add_argument("--time-limit", type=int, default=900,
                        help="no new measure starts after this many seconds")
    parser.add_argument("--seed", type=int, default=4)
    parser.add_argument("--measures", default=",".join(MEASURE_NAMES),
                        help="comma-separated subset of " + ", ".join(MEASURE_NAMES)
                        + " (listing: every size in --listings)")
    args = parser.parse_args()
    args.measures = [m for m in args.measures.split(",") if m]
    unknown = set(args.measures) - set(MEASURE_NAMES)
    if unknown:
        parser.error("unknown measures: " + ", ".join(sorted(unknown)))
    if "listing" not in args.measures:
        args.listings = ""
    args.listings = [int(n) for n in args.listings.split(",") if n]
    return args


def main():
    args = parse_args()
    wanted = args.servers.split(",")
    size = int(args.size_gib * GIB) // 4096 * 4096
    if not {"cpu", "concurrent", "ranges"} & set(args.measures):
        size = 4096  # the big file is not used
    # SIGTERM and SIGHUP unwind like Ctrl-C, so the clean-up below always runs.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.default_int_handler)

    work = Path(tempfile.mkdtemp(prefix="pelquin-bench-"))
    results = {}
    try:
        print(f"generating data in {work} ...", flush=True)
        root = work / "data"
        big = make_data(root, size, args.listings, args.seed)
        warm_cache(big)
        servers = []
        if "pelquin" in wanted:
            binary = find_pelquin(args.pelquin)
            if binary:
                servers.append(PelquinServer(root, work, binary))
            else:
                print("pelquin-serve not found (build it, or give --pelquin); skipping Pelquin")
        if "python" in wanted:
            servers.append(PythonServer(root, work))
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if Path("/usr/sbin/nginx").exists()
                                          else None)
        for variant, sndbuf in (("nginx", None), ("nginx-256k", "256k")):
            if variant not in wanted:
                continue
            if nginx:
                servers.append(NginxServer(root, work, nginx, sndbuf))
            else:
                print(f"nginx not installed; skipping {variant}")
        try:
            results = run_all(servers, big, size, args)
        finally:
            for server in servers:
                server.stop()
        report(results, args.rounds, args.listings)
    except KeyboardInterrupt:
        print("interrupted; cleaning up", file=sys.stderr)
        return 130
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if results else 1


if __name__ == "__main__":
    sys.exit(main())
