"""Shared by the network scripts and benchmarks: free loopback ports, listening sockets
for scripted peers, servers started and stopped by process id, and waiting for a server's
listening socket without connecting to it (a probe connection would be taken for an
association by a one-shot server).

Kept out of tests/interop itself, where every script is a test of its own."""
import socket
import subprocess
import time

LISTEN_WAIT = 10  # seconds a started server has to open its listening socket
TCP_LISTEN = "0A"  # socket state in /proc/net/tcp


def free_port():
    """A port nobody on 127.0.0.1 uses right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listen(backlog=1, timeout=None):
    """A socket listening on a free 127.0.0.1 port, accepts bounded by `timeout` seconds
    (None: unbounded), and that port: (socket, port)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(backlog)
    s.settimeout(timeout)
    return s, s.getsockname()[1]


def listeners(port):
    """Inodes of the IPv4 and IPv6 sockets listening on `port`."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, state, inode = fields[1], fields[3], fields[9]
            if state == TCP_LISTEN and int(local.rsplit(":", 1)[1], 16) == port:
                found.add(inode)
    return found


def wait_listening(port, process=None, old=(), timeout=LISTEN_WAIT):
    """Waits until a socket other than those in `old` listens on `port`; its inode, or None
    when the process ended or the time ran out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        fresh = listeners(port) - set(old)
        if fresh:
            return fresh.pop()
        if process is not None and process.poll() is not None:
            return None
        time.sleep(0.005)
    return None


class Server:
    """A program started in the background, ended by its own process id."""

    def __init__(self, args, cwd=None, capture=True):
        out = subprocess.PIPE if capture else subprocess.DEVNULL
        self.process = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=out)

    def stop(self, timeout=10):
        """Ends the program (if still running) and returns (stdout, stderr, exit code)."""
        if self.process.poll() is None:
            self.process.kill()
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
        return out or b"", err or b"", self.process.returncode

    def wait(self, timeout):
        """Waits for the program to end by itself; (stdout, stderr, exit code), or None when
        it did not end in time (it is then still running)."""
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        return out or b"", err or b"", self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def storescp(port, *options):
    """DCMTK's storage SCP, which answers C-ECHO, on `port`."""
    return Server(["storescp"] + list(options) + [str(port)], capture=False)
