#!/usr/bin/python3
"""Whole C-ECHO processes side by side: `dicom 127.0.0.1 PORT` and DCMTK's
`echoscu 127.0.0.1 PORT`, each run RUNS times against DCMTK's storescp and against
`dicom -se`, both on free loopback ports. Prints the mean and best wall time of each
client per peer and how many times faster `dicom` is, then what each client costs without
any echo (its start-up). Output of the programs goes to /dev/null.

Usage: bench/echo_bench.py [BIN_DIR] [RUNS]      (BIN_DIR defaults to build/bin, RUNS to 50)"""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from support import loopback

BIN_DIR = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 50
DICOM = os.path.join(BIN_DIR, "dicom")
TIMEOUT = 30


class Peer:
    """A server under test and how to know it is ready for the next association."""

    def __init__(self, name, args, relistens, cwd):
        self.name, self.port, self.relistens = name, loopback.free_port(), relistens
        self.server = loopback.Server([a if a != "PORT" else str(self.port) for a in args], cwd=cwd, capture=False)
        self.seen = []

    def ready(self):
        """Waits for the listener of the next association (a server that opens one per
        association gets a fresh one each time)."""
        if self.seen and not self.relistens:
            return True
        inode = loopback.wait_listening(self.port, self.server.process, old=self.seen)
        if inode is None:
            return False
        self.seen.append(inode)
        return True


def timed(args, cwd):
    """(wall time, exit code) of one whole process."""
    # A blocking wait: subprocess.run with a time-out polls for the exit at growing
    # intervals (1, 3, 7 ms...), which would round a 4 ms echo up to 8 ms.
    start = time.perf_counter()
    proc = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    timer = threading.Timer(TIMEOUT, proc.kill)
    timer.start()
    try:
        code = proc.wait()
    finally:
        timer.cancel()
    return time.perf_counter() - start, code


def timed_runs(client, peer, cwd):
    """Wall times of RUNS whole client processes; each must exit with its success code."""
    times = []
    args, success = client
    for _ in range(RUNS):
        if not peer.ready():
            raise RuntimeError("%s stopped listening" % peer.name)
        took, code = timed(args + ["127.0.0.1", str(peer.port)], cwd)
        times.append(took)
        if code != success:
            raise RuntimeError("%s against %s exited with %d" % (args[0], peer.name, code))
    return times


def start_up(cwd):
    """Mean wall times of each client doing no echo: `dicom -v` (dictionary loaded, no file)
    and echoscu refused by a port nobody listens on. The floor under the figures above."""
    closed = loopback.free_port()
    return {"dicom": statistics.mean(timed([DICOM, "-v"], cwd)[0] for _ in range(RUNS)),
            "echoscu": statistics.mean(timed(["echoscu", "127.0.0.1", str(closed)], cwd)[0] for _ in range(RUNS))}


def main():
    if not os.access(DICOM, os.X_OK):
        print("no tool at %s" % DICOM)
        return 1
    clients = {"dicom": ([DICOM], 1), "echoscu": (["echoscu"], 0)}
    work = tempfile.mkdtemp(prefix="dicomtk-echo-bench-")
    peers = []
    try:
        peers = [Peer("storescp", ["storescp", "PORT"], False, work),
                 Peer("dicom -se", [DICOM, "-se", "PORT"], True, work)]
        print("%d runs of each client per peer; wall time of the whole process, ms" % RUNS)
        print("%-10s %-8s %8s %8s" % ("peer", "client", "mean", "best"))
        for peer in peers:
            means = {}
            for name, client in clients.items():
                times = timed_runs(client, peer, work)
                means[name] = statistics.mean(times)
                print("%-10s %-8s %8.2f %8.2f" % (peer.name, name, means[name] * 1000, min(times) * 1000))
            print("%-10s dicom is %.1f times faster than echoscu" % (peer.name, means["echoscu"] / means["dicom"]))
        floor = start_up(work)
        print("start-up alone (no echo): dicom %.2f ms, echoscu %.2f ms" % (floor["dicom"] * 1000,
                                                                        floor["echoscu"] * 1000))
    finally:
        for peer in peers:
            peer.server.stop()
        os.rmdir(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
