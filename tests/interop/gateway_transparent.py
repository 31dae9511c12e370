#!/usr/bin/env python3
"""The transparent gateway, `dicom -y -fe LISTEN HOST PORT`, between the folder form of
send-image and storescp:

- the caller's contexts go upstream as they are, and the caller gets the remote's answer
  per context: with storescp +xa a JPEG file and uncompressed files of three syntaxes all
  arrive, the JPEG one in its own syntax, each data set the source's; with storescp
  without +xa the JPEG context is refused through the gateway and that file is listed as
  not sent;
- a remote that rejects the association: the caller gets the remote's reject fields; a
  remote that cannot be reached: rejected for now (2, 3, 1);
- without -y the gateway keeps answering on its own (implicit VR only), so the JPEG file
  does not go.

Usage: gateway_transparent.py BIN_DIR"""
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "support"))
import loopback  # noqa: E402
import script_run  # noqa: E402
import send_folder as fixtures  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
TIMEOUT = 60

SCRIPT = script_run.Script("transparent gateway")
check = SCRIPT.check


def run(args, cwd):
    p = script_run.run(args, cwd, TIMEOUT)
    return (None, b"timed out", b"") if p is None else (p.returncode, p.stderr, p.stdout)


class Started:
    """A program in the background with its output in a file, ended by its process id."""

    def __init__(self, work, args):
        self.log = tempfile.TemporaryFile(dir=work)
        self.process = SCRIPT.started_process(subprocess.Popen(args, cwd=work, stdin=subprocess.DEVNULL,
                                                               stdout=self.log, stderr=self.log))

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(TIMEOUT)
        self.log.seek(0)
        text = self.log.read()
        self.log.close()
        return text


def storescp(work, options, out):
    port = loopback.free_port()
    scp = Started(work, ["storescp"] + options + (["-od", out] if out else []) + [str(port)])
    loopback.wait_listening(port, scp.process)
    return scp, port


def gateway(work, leading, remote_port):
    port = loopback.free_port()
    gw = Started(work, [DICOM] + leading + ["-fe", str(port), "127.0.0.1", str(remote_port)])
    loopback.wait_listening(port, gw.process)
    return gw, port


def send_through(work, scp_options, leading, name):
    """Sends src through a gateway to storescp; (stdout, stderr, stored data sets)."""
    out = os.path.join(work, name)
    os.makedirs(out)
    scp, scp_port = storescp(work, scp_options, out)
    gw, gw_port = gateway(work, leading, scp_port)
    code, err, stdout = run([DICOM, "-t", "src", "127.0.0.1", str(gw_port)], work)
    gw.stop()
    scp.stop()
    return stdout, err, fixtures.data_sets(out)


def check_stored(what, mine, theirs, count):
    check(len(theirs) == count, "%s: %d files stored" % (what, count), len(theirs))
    differing = [uid for uid, (ds, syntax) in theirs.items()
                 if uid not in mine or not fixtures.same_data_set(mine[uid][0], mine[uid][1], ds, syntax)]
    check(not differing, "%s: every stored data set is its source's" % what, differing[:3])


def body(work):
    source = os.path.join(work, "src")
    fixtures.make_folder(source)
    mine = fixtures.data_sets(source)
    count = fixtures.COUNT

    stdout, err, theirs = send_through(work, ["+xa"], ["-y"], "all")
    check(fixtures.last_line(stdout) == fixtures.summary(count + 2, count + 1, 0, 0, 1),
          "-y before storescp +xa: every loadable file goes", (stdout, err))
    check_stored("-y before storescp +xa", mine, theirs, count + 1)
    jpeg = [s for uid, (ds, s) in theirs.items() if uid.endswith(".999")]
    check(jpeg == [fixtures.JPEG_BASELINE], "-y: the JPEG file arrives in its own syntax", jpeg)
    explicit = sorted({s for uid, (ds, s) in theirs.items() if not uid.endswith(".999")})
    check(explicit != [fixtures.dul.IMPLICIT_LE], "-y: the remote's choice of syntax reaches the caller", explicit)

    stdout, err, theirs = send_through(work, [], ["-y"], "uncompressed")
    check(fixtures.last_line(stdout) == fixtures.summary(count + 2, count, 0, 1, 1),
          "-y before storescp: the JPEG context is refused through the gateway", (stdout, err))
    check(b"not sent src/jpeg.dcm: transfer syntax %s not accepted" % fixtures.JPEG_BASELINE.encode() in err,
          "-y: the refused JPEG file is listed", err)
    check_stored("-y before storescp", mine, theirs, count)

    stdout, err, theirs = send_through(work, ["+xa"], [], "plain")
    check(len(theirs) == count and b"not sent src/jpeg.dcm" in err,
          "without -y the gateway answers itself: the JPEG file does not go", (len(theirs), err))

    # What storescp --refuse answers directly, the caller hears through the gateway.
    scp, scp_port = storescp(work, ["--refuse"], None)
    _, direct, _ = run([DICOM, "-t", "src", "127.0.0.1", str(scp_port)], work)
    gw, gw_port = gateway(work, ["-y"], scp_port)
    _, relayed, _ = run([DICOM, "-t", "src", "127.0.0.1", str(gw_port)], work)
    gw.stop()
    scp.stop()
    reject = [l for l in direct.splitlines() if l.startswith(b"AAssociateRJ")]
    check(reject and reject == [l for l in relayed.splitlines() if l.startswith(b"AAssociateRJ")],
          "-y: the remote's reject reaches the caller as it was", (direct, relayed))

    gw, gw_port = gateway(work, ["-y"], loopback.free_port())
    _, relayed, _ = run([DICOM, "-t", "src", "127.0.0.1", str(gw_port)], work)
    gw.stop()
    check(b"AAssociateRJ: 2, 3, 1\n" in relayed, "-y with the remote down: rejected for now", relayed)


if __name__ == "__main__":
    sys.exit(SCRIPT.run(body, DICOM, ("storescp",)))
