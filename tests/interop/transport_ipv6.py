#!/usr/bin/env python3
"""IPv6 on ::1 and the listen address (-b): echo and store between our clients and
servers on ::1 (bracketed or not), the gateway between a caller and a remote node on ::1,
servers and the gateway that listen on both families by default and on one address with
-b, and a client that tries every address of a name in turn (a name of the host's that
lists ::1 before 127.0.0.1, else one of the test's own in a private mount namespace).
Skipped, saying why, where the host has no IPv6 loopback address or the name cannot be
had. DCMTK's programs of this build speak IPv4 only; they reach our servers on
127.0.0.1 beside the IPv6 callers.

Usage: transport_ipv6.py BIN_DIR"""
import os
import shutil
import socket
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import loopback  # noqa: E402
import script_run  # noqa: E402
import scripted_dul as dul  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(SOURCE_DIR, "data", "sample.dcm")
LIMIT = 30
ECHO_STATUS = b"(0000, 0900, 02, US, Status) 0"

SCRIPT = script_run.Script("transport ipv6")
check = SCRIPT.check


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Server:
    """`dicom ARGS PORT`, its output in files of `work`."""

    def __init__(self, work, args, port=None):
        self.port = port or loopback.free_port()
        full = [DICOM] + args + ([] if port else [str(self.port)])
        self.err_path = os.path.join(work, "server-%d.err" % self.port)
        with open(self.err_path, "wb") as err:
            self.process = SCRIPT.started_process(
                subprocess.Popen(full, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err))
        self.ready = check(loopback.wait_listening(self.port, self.process) is not None, "dicom %s listens" % args)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        with open(self.err_path, "rb") as f:
            return f.read()


def run(args, cwd):
    p = script_run.run(args, cwd, LIMIT)
    return (b"no end", None) if p is None else (p.stdout + p.stderr, p.returncode)


def echoed(result):
    return result[1] == 1 and ECHO_STATUS in result[0]


def reaches(family, address, port):
    """Does a connection to address:port come about?"""
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(LIMIT)
            s.connect((address, port))
        return True
    except OSError:
        return False


def check_echo_and_store(work):
    server = Server(work, ["-sc"])
    if server.ready:
        port = str(server.port)
        for host in ("::1", "[::1]", "127.0.0.1"):
            check(echoed(run([DICOM, host, port], work)), "dicom echoes -sc on %s" % host)
        result = run([DICOM, "-t", SAMPLE, "::1", port], work)
        check(result == (b"", 1), "dicom -t stores into -sc on ::1", result)
        result = run(["storescu", "-v", "127.0.0.1", port, SAMPLE], work)
        check(result[1] == 0 and b"Received Store Response (Success)" in result[0],
              "storescu stores into the same -sc on 127.0.0.1", result[0][-300:])
    server.stop()


def check_gateway(work):
    remote = Server(work, ["-ss"])
    gateway = None
    if remote.ready:
        port = loopback.free_port()
        gateway = Server(work, ["-fe", str(port), "::1", str(remote.port), "1"], port=port)
        if gateway.ready:
            result = run([DICOM, "-t", SAMPLE, "::1", str(port)], work)
            check(result == (b"", 1), "dicom -t on ::1 through the gateway to -ss on ::1", result)
            result = run(["storescu", "-v", "127.0.0.1", str(port), SAMPLE], work)
            check(result[1] == 0 and b"Received Store Response (Success)" in result[0],
                  "storescu on 127.0.0.1 through the gateway to ::1", result[0][-300:])
    for server in (gateway, remote):
        if server:
            server.stop()


def check_listen_address(work):
    for bound, reached, refused in (("127.0.0.1", (socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")),
                                    ("::1", (socket.AF_INET6, "::1"), (socket.AF_INET, "127.0.0.1"))):
        server = Server(work, ["-b:" + bound, "-se"])
        if server.ready:
            check(echoed(run([DICOM, reached[1], str(server.port)], work)), "-b:%s -se answers on %s" % (bound, reached[1]))
            check(not reaches(refused[0], refused[1], server.port), "-b:%s -se takes nothing on %s" % (bound, refused[1]))
        server.stop()
    # The gateway listens where -b says too (a leading option of the gateway form); its
    # remote node is reached as ever.
    remote = Server(work, ["-se"])
    if remote.ready:
        port = loopback.free_port()
        gateway = Server(work, ["-b:::1", "-fe", str(port), "127.0.0.1", str(remote.port)], port=port)
        if gateway.ready:
            check(echoed(run([DICOM, "::1", str(port)], work)), "a -b:::1 gateway relays an echo from ::1")
            check(not reaches(socket.AF_INET, "127.0.0.1", port), "a -b:::1 gateway takes nothing on 127.0.0.1")
        gateway.stop()
    remote.stop()


DUAL_NAME = "dicomtk-dual"  # the test's own name, for ::1 and 127.0.0.1


def host_dual_name():
    """A name of the host's that resolves to ::1 first and 127.0.0.1 after it; None."""
    for name in ("localhost", "ip6-localhost", "localhost6"):
        try:
            addresses = [a[4][0] for a in socket.getaddrinfo(name, None, 0, socket.SOCK_STREAM)]
        except OSError:
            continue
        if addresses and addresses[0] == "::1" and "127.0.0.1" in addresses:
            return name
    return None


def private_hosts(work):
    """A command prefix that runs a program with a hosts file of its own, in which
    DUAL_NAME lists ::1 and 127.0.0.1 (a private mount namespace: nothing else sees it);
    None, with the reason, where the host does not allow it."""
    hosts = os.path.join(work, "hosts")
    with open(hosts, "w") as f:
        f.write("::1 %s\n127.0.0.1 %s\n" % (DUAL_NAME, DUAL_NAME))
    prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
              'mount --bind "$0" /etc/hosts && exec "$@"', hosts]
    if not (shutil.which("unshare") and shutil.which("getent")):
        return None, "no unshare or getent here"
    probe = script_run.run(prefix + ["getent", "ahosts", DUAL_NAME], work, LIMIT)
    if probe is None or probe.returncode != 0:
        return None, "no private mount namespace here (unshare and mount need the right to)"
    if probe.stdout.split()[:1] != [b"::1"] or b"127.0.0.1" not in probe.stdout:
        return None, "the resolver does not put ::1 first for a name with both families"
    return prefix, None


def check_every_address(work):
    """A name whose first address (::1) takes no connection: the client goes on to the
    next (127.0.0.1); with the server on ::1 the first one takes it."""
    name, prefix = host_dual_name(), []
    if name is None:
        name = DUAL_NAME
        prefix, reason = private_hosts(work)
        if prefix is None:
            print("transport ipv6: %s; the every-address case is skipped" % reason)
            return
    for bound, how in (("127.0.0.1", "after ::1 refused"), ("::1", "at its first address")):
        server = Server(work, ["-b:" + bound, "-se"])
        if server.ready:
            check(echoed(run(prefix + [DICOM, name, str(server.port)], work)),
                  "dicom %s reaches a server on %s %s" % (name, bound, how))
        server.stop()


def main():
    def body(work):
        if not has_ipv6_loopback():
            print("transport ipv6: skipped, this host has no IPv6 loopback address (::1)")
            return
        check_echo_and_store(work)
        check_gateway(work)
        check_listen_address(work)
        check_every_address(work)
    return SCRIPT.run(body, DICOM, ("storescu",))


if __name__ == "__main__":
    sys.exit(main())
