#!/usr/bin/python3
"""C-STORE of one 100 MB image over TLS against plain TCP, all on free loopback ports,
each pair once plainly and once over TLS:

- `dicom -t` into `dicom -sc` (ours at both ends; -z is a leading option of -t), with
  the default PDUs (fragments of 4096 bytes) and with -u:65536 at both ends;
- DCMTK's storescu into storescp --ignore (+tls at both ends);
- storescu into `dicom -sc`.

The certificates are made here with openssl req (an RSA 2048 CA and server certificate);
every pair settles on TLS 1.3 with AES-128-GCM. The plain and the TLS sender of a pair
take turns, RUNS times each, so that a change in the machine's load touches both alike.
Prints, and writes to tls_results.md beside this script, the best and the median wall
time of the whole sender processes per case, the throughputs, and the share of the
pair's plain throughput that TLS keeps. The file is in implicit VR little endian and storescu proposes only that
(-xi); DCMTK runs with TCP_NODELAY=1 (see storage_bench.py). Every run is checked to
have succeeded.

Usage: bench/tls_bench.py [BIN_DIR] [RUNS]      (BIN_DIR defaults to build/bin, RUNS to 9)"""
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

import support
from support import loopback

BIN_DIR = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 9
DICOM = os.path.join(BIN_DIR, "dicom")
ROWS, COLUMNS = 5000, 10000  # 16-bit: 100,000,000 bytes of pixels
TIMEOUT = 300
RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tls_results.md")
# The kernel's upper-layer protocols; "tls" among them would allow TLS in the kernel.
KERNEL_PROTOCOLS = "/proc/sys/net/ipv4/tcp_available_ulp"


def make_certificates(folder):
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=bench CA", "-addext", "basicConstraints=critical,CA:TRUE")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.pem",
            "-days", "2", "-subj", "/CN=localhost", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-addext", "basicConstraints=CA:FALSE")


def make_image(folder):
    path = os.path.join(folder, "big.dcm")
    size = ROWS * COLUMNS * 2
    with open(path, "wb") as f:
        f.write(support.secondary_capture_head(b"1.2.826.0.1.3680043.2.1143.67.3", ROWS, COLUMNS, 16, size,
                                               b"BENCH^TLS ", b"BENCH ", b"1.2.826.0.1.3680043.2.1143.67.1",
                                               b"1.2.826.0.1.3680043.2.1143.67.2"))
        support.write_ramp(f, size)
    return path


def stored(args, code, out):
    if args[0] == "storescu":
        return code == 0 and out.count(b"Received Store Response (Success)") == 1
    # dicom -t always ends with 1; a failure prints one of its lines.
    return code == 1 and out == b""


def wall(args, folder):
    """Wall seconds of one checked run."""
    start_time = time.perf_counter()
    p = subprocess.run(args, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    seconds = time.perf_counter() - start_time
    out = p.stdout + p.stderr
    if not stored(args, p.returncode, out):
        raise SystemExit("%s failed: exit %d\n%s" % (" ".join(args), p.returncode,
                                                      out.decode(errors="replace")[-1000:]))
    return seconds


def best_and_median(walls):
    walls = sorted(walls)
    return walls[0], walls[len(walls) // 2]


def first_line(args):
    try:
        return subprocess.run(args, capture_output=True, text=True).stdout.splitlines()[0].strip()
    except (OSError, IndexError):
        return "?"


def kernel_tls():
    try:
        with open(KERNEL_PROTOCOLS) as f:
            return "tls" in f.read().split()
    except OSError:
        return False


def start(args, port, folder):
    server = loopback.Server(args, cwd=folder, capture=False)
    if loopback.wait_listening(port, server.process) is None:
        server.stop()
        raise SystemExit("%s did not start" % " ".join(args))
    return server


def main():
    for program in ("storescu", "storescp", "openssl"):
        if not shutil.which(program):
            print("needs %s" % program)
            return 2
    if not os.access(DICOM, os.X_OK):
        print("needs %s" % DICOM)
        return 2
    os.environ["TCP_NODELAY"] = "1"
    folder = tempfile.mkdtemp(prefix="tls_bench-")
    servers = []
    try:
        make_certificates(folder)
        image = make_image(folder)
        megabytes = os.path.getsize(image) / 1e6
        ports = {}
        receivers = [
            ("dicom -sc", "plain", [DICOM, "-sc"]),
            ("dicom -sc", "TLS", [DICOM, "-z:cert=server.pem,key=server.key", "-sc"]),
            ("dicom -u -sc", "plain", [DICOM, "-u:65536", "-sc"]),
            ("dicom -u -sc", "TLS", [DICOM, "-u:65536", "-z:cert=server.pem,key=server.key", "-sc"]),
            ("storescp --ignore", "plain", ["storescp", "--ignore"]),
            ("storescp --ignore", "TLS", ["storescp", "--ignore", "+tls", "server.key", "server.pem", "+cf", "ca.pem"]),
        ]
        for name, kind, args in receivers:
            port = loopback.free_port()
            ports[name, kind] = port
            servers.append(start(args + [str(port)], port, folder))
        storescu = ["storescu", "-v", "-xi", "localhost"]
        secure_storescu = ["storescu", "-v", "-xi", "+tls", "server.key", "server.pem", "+cf", "ca.pem", "localhost"]
        pairs = [
            ("dicom -t into dicom -sc", "dicom -sc", [DICOM, "-t", image, "localhost"],
             [DICOM, "-z:ca=ca.pem", "-t", image, "localhost"]),
            ("dicom -t into dicom -sc, both -u:65536", "dicom -u -sc", [DICOM, "-u:65536", "-t", image, "localhost"],
             [DICOM, "-u:65536", "-z:ca=ca.pem", "-t", image, "localhost"]),
            ("storescu into storescp", "storescp --ignore", storescu + [image], secure_storescu + [image]),
            ("storescu into dicom -sc", "dicom -sc", storescu + [image], secure_storescu + [image]),
        ]
        load_start = os.getloadavg()[0]
        heading = "%d runs of each sender with one %.0f MB image; wall seconds of the whole sender process" % (
            RUNS, megabytes)
        print(heading + ", best (median)")
        rows = []
        for title, receiver, plain, secure in pairs:
            print(title)
            walls = {"plain": [], "TLS": []}
            commands = {}
            for kind, sender in (("plain", plain), ("TLS", secure)):
                port = str(ports[receiver, kind])
                # The port goes last for storescu (before the file) and for dicom -t.
                commands[kind] = sender[:-1] + [port, sender[-1]] if sender[0] == "storescu" else sender + [port]
            for _ in range(RUNS):
                for kind in ("plain", "TLS"):
                    walls[kind].append(wall(commands[kind], folder))
            times = {kind: best_and_median(w) for kind, w in walls.items()}
            for kind in ("plain", "TLS"):
                print("  %-5s %7.3f s (%.3f)  %6.0f MB/s (%.0f)" % (kind, times[kind][0], times[kind][1],
                                                             megabytes / times[kind][0], megabytes / times[kind][1]))
            kept = (100 * times["plain"][0] / times["TLS"][0], 100 * times["plain"][1] / times["TLS"][1])
            print("  TLS keeps %.0f%% (%.0f%%) of the plain throughput" % kept)
            rows.append((title, times, kept))
        write_results(rows, megabytes, load_start, os.getloadavg()[0])
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


def write_results(rows, megabytes, load_start, load_end):
    lines = ["# TLS against plain TCP (bench/tls_bench.py)", "",
             "Made on %s: %d runs of each sender, plain and TLS taking turns, one %.0f MB image, loopback; "
             "%d cores, 1-minute load %.1f at the start and %.1f at the end; %s; kernel %s, TLS in the kernel %s." % (
                 time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), RUNS, megabytes, os.cpu_count(), load_start,
                 load_end, first_line(["openssl", "version"]), platform.release(),
                 "available" if kernel_tls() else "not available (no tls upper-layer protocol)"), "",
             "| pair | plain s, best (median) | TLS s, best (median) | plain MB/s | TLS MB/s | TLS keeps, best (median) |",
             "|---|---|---|---|---|---|"]
    for title, times, kept in rows:
        lines.append("| %s | %.3f (%.3f) | %.3f (%.3f) | %.0f | %.0f | %.0f%% (%.0f%%) |" % (
            title, times["plain"][0], times["plain"][1], times["TLS"][0], times["TLS"][1],
            megabytes / times["plain"][1], megabytes / times["TLS"][1], kept[0], kept[1]))
    lines += ["", "MB/s from the median times. Each time is that of the whole sender process, start (file read, "
              "handshake) to exit after the C-STORE response."]
    with open(RESULTS, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("written to %s" % RESULTS)


if __name__ == "__main__":
    sys.exit(main())
