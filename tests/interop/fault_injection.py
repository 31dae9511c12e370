#!/usr/bin/env python3
"""Fault injection (-n:) against DCMTK's storescu, echoscu, findscu, movescu and getscu, each checking
what the client reports, and one fault line on standard error per fault injected:

- status= as a warning (0xB000: stored with -d:) and as a failure (0xA700: nothing kept),
  on C-STORE, C-ECHO and the archive's final C-FIND, C-MOVE (movescu) and C-GET (getscu)
  responses, the archive filled by storescu; every=2 picks every second message;
- reject= with its result, source and reason as storescu prints them;
- abort= and close= at accept, data, response and release;
- delay= and delay-accept= measured against the setting (at least the delay, within a
  generous bound); slow= holds a 10 MB store at 2000000 B/s to about 5 s;
- the gateway between storescu and storescp: status=0xB000 gives storescu a warning
  while storescp stored the object; abort=response gives storescu an abort; delay=, slow=
  and close= at each point, each fault a line of its own among the gateway's trace.
After every fault the server (or gateway) serves the next association normally.

Usage: fault_injection.py BIN_DIR"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import loopback  # noqa: E402
import script_run  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
TIMEOUT = 60
SC_CLASS = "1.2.840.10008.5.1.4.1.1.7"
STUDY = "1.2.826.0.1.3680043.2.1143.91.1"

SCRIPT = script_run.Script("fault injection")
check = SCRIPT.check


def make_image(path, number, side=8):
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian
    ds = Dataset()
    ds.SOPClassUID = SC_CLASS
    ds.SOPInstanceUID = "1.2.826.0.1.3680043.2.1143.91.%d" % number
    ds.StudyInstanceUID = STUDY
    ds.SeriesInstanceUID = "1.2.826.0.1.3680043.2.1143.91.2"
    ds.PatientName = "FAULT^TEST"
    ds.PatientID = "FT%04d" % number
    ds.Modality = "OT"
    ds.Rows = ds.Columns = side
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    ds.PixelData = bytes((i * 7 + number) & 0xFF for i in range(side * side))
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = ds.SOPClassUID
    meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(path, write_like_original=False)
    return path


def run(args, cwd):
    """(exit code, output, seconds) of a client run."""
    start = time.monotonic()
    p = subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=TIMEOUT)
    return p.returncode, p.stdout.decode(errors="replace"), time.monotonic() - start


class Server:
    """`dicom OPTIONS PORT` (or a gateway line) in the background, on a free port."""

    def __init__(self, work, options, tail=None):
        self.port = loopback.free_port()
        args = [DICOM] + options + (tail(self.port) if tail else [str(self.port)])
        self.process = SCRIPT.started_process(subprocess.Popen(
            args, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        check(loopback.wait_listening(self.port, self.process) is not None, "%s listens" % " ".join(options))

    def stop(self):
        """Fault lines on standard error (all of it kept in self.errors)."""
        self.process.kill()
        _, err = self.process.communicate(timeout=10)
        self.errors = err.decode(errors="replace").splitlines()
        return [l for l in self.errors if l.startswith("fault: ")]


def storescu(server, files, work, extra=()):
    return run(["storescu", "-to", "20", "-ta", "20", "-td", "20"] + list(extra) +
               ["127.0.0.1", str(server.port)] + files, work)


def serves_next(server, small, work, what):
    """The next association after a fault is served (a plain store)."""
    rc, out, _ = storescu(server, [small], work)
    check(rc == 0, "%s: the next association is served" % what, out)


def check_status(work, small, big):
    folder = os.path.join(work, "kept")
    for status, failure in (("0xB000", False), ("0xA700", True)):
        os.makedirs(folder, exist_ok=True)
        for f in os.listdir(folder):
            os.remove(os.path.join(folder, f))
        server = Server(work, ["-d:" + folder, "-n:status=" + status, "-sc"])
        rc, out, _ = storescu(server, [small], work, ["-v"])
        said = "Received Store Response (%s" % ("Refused: OutOfResources" if failure else "Warning")
        check(said in out, "storescu reports status %s" % status, out)
        rc2, out2, _ = run(["echoscu", "-v", "-to", "20", "127.0.0.1", str(server.port)], work)
        check("Received Echo Response (Unknown Status: %s)" % status.lower() in out2,
              "echoscu sees the injected status %s" % status, out2)
        kept = os.listdir(folder)
        check((len(kept) == 0) if failure else (len(kept) == 1), "status %s: object kept: %s" % (status, not failure),
              kept)
        lines = server.stop()
        check(len(lines) == 2 and all(("status %s at response" % status) in l for l in lines),
              "a fault line for each status %s" % status, lines)

    # every=2: messages 2 and 4 of four on one association.
    server = Server(work, ["-n:status=0xC000,every=2", "-ss"])
    copies = [make_image(os.path.join(work, "e%d.dcm" % i), 100 + i) for i in range(4)]
    rc, out, _ = storescu(server, copies, work, ["-v", "--no-halt"])
    failed = out.count("Received Store Response (Error: CannotUnderstand)")
    lines = server.stop()
    check(len(lines) == 2 and lines[0].endswith("message 2") and lines[1].endswith("message 4"),
          "every=2 picks messages 2 and 4", lines)
    check(failed == 2 and out.count("Received Store Response (Success)") == 2, "storescu reports two failures", out)


def check_reject(work, small):
    server = Server(work, ["-n:reject=1/1/3", "-ss"])
    rc, out, _ = storescu(server, [small], work)
    check(rc != 0 and "Rejected Permanent" in out and "Service User" in out and "Calling AE Title Not Recognized" in out,
          "storescu reports reject 1/1/3", out)
    rc, out, _ = run(["echoscu", "-to", "20", "127.0.0.1", str(server.port)], work)
    check(rc != 0 and "Rejected Transient" not in out and "Rejected Permanent" in out, "echoscu is rejected too", out)
    lines = server.stop()
    check(len(lines) == 2 and "reject 1/1/3 at request" in lines[0], "a fault line per reject", lines)
    server = Server(work, ["-n:reject=2/3/2", "-se"])
    rc, out, _ = run(["echoscu", "-to", "20", "127.0.0.1", str(server.port)], work)
    check(rc != 0 and "Rejected Transient" in out and "Service Provider (Presentation" in out and
          "Local Limit Exceeded" in out, "echoscu reports reject 2/3/2", out)
    server.stop()


def check_cuts(work, small, big):
    for kind in ("abort", "close"):
        for when in ("accept", "data", "response", "release"):
            what = "%s=%s" % (kind, when)
            server = Server(work, ["-n:" + what + ",every=2", "-sc"])
            # every=2: association or message 1 passes; the fault hits the second.
            run(["echoscu", "-to", "20", "127.0.0.1", str(server.port)], work)
            rc, out, _ = storescu(server, [big], work)
            if when == "release":
                check("Release Failed" in out or "Peer aborted" in out, "%s: storescu sees no release" % what, out)
            else:
                check(rc != 0, "%s: storescu fails" % what, out)
            if kind == "abort" and when == "response":
                check("Peer aborted Association" in out, "%s: storescu reports the abort" % what, out)
            serves_next(server, small, work, what)
            lines = server.stop()
            check(len(lines) == 1 and ("%s at %s" % (kind, when)) in lines[0], "%s: one fault line" % what, lines)


def check_delays(work, small):
    for setting, ms in (("delay", 600), ("delay-accept", 400)):
        server = Server(work, ["-n:%s=%d" % (setting, ms), "-ss"])
        rc, out, seconds = storescu(server, [small], work)
        check(rc == 0, "%s: the store succeeds" % setting, out)
        check(ms / 1000.0 <= seconds < ms / 1000.0 + 5, "%s=%d: the store took %.2f s" % (setting, ms, seconds))
        lines = server.stop()
        check(len(lines) == 1 and ("%s %d ms" % (setting, ms)) in lines[0], "%s: fault line" % setting, lines)


def check_slow(work, small):
    ten = make_image(os.path.join(work, "ten.dcm"), 7, side=3200)  # about 10 MB
    server = Server(work, ["-n:slow=2000000", "-ss"])
    rc, out, seconds = storescu(server, [ten], work)
    check(rc == 0, "slow: the store succeeds", out)
    # 10 MB at 2 MB/s: about 5 s (a functional check that the limit holds, not a benchmark).
    print("slow=2000000: %d bytes stored in %.2f s" % (os.path.getsize(ten), seconds))
    check(4.5 <= seconds < 30, "slow=2000000: 10 MB took %.2f s" % seconds)
    serves_next(server, small, work, "slow")
    lines = server.stop()
    check(any("slow 2000000 B/s" in l for l in lines), "slow: fault line", lines)


def check_archive(work, small, big):
    folder = os.path.join(work, "archive")
    os.makedirs(folder)
    make_image(os.path.join(folder, "one.dcm"), 1)
    server = Server(work, ["-d:" + folder, "-n:status=0xA700", "-sq"])
    rc, out, _ = run(["findscu", "-v", "-to", "20", "-S", "-k", "QueryRetrieveLevel=STUDY", "-k", "PatientID=FT0001",
                      "-k", "StudyInstanceUID", "127.0.0.1", str(server.port)], work)
    check("Received Final Find Response (Refused: OutOfResources)" in out,
          "findscu reports the injected final status", out)
    lines = server.stop()
    check(any("status 0xA700 at response" in l for l in lines), "archive: fault line", lines)

    # C-MOVE and C-GET of a study the archive was filled with by storescu. every=2: the
    # first retrieve is plain, the second carries the injected final status, the third
    # (a new association) is plain again.
    filled = os.path.join(work, "filled")
    os.makedirs(filled)
    move_port = loopback.free_port()
    destinations = os.path.join(work, "destinations.txt")
    with open(destinations, "w") as f:
        f.write("MOVESCU 127.0.0.1 %d\n" % move_port)
    server = Server(work, ["-d:" + filled, "-q:" + destinations, "-sq"])
    rc, out, _ = storescu(server, [small, big], work)
    check(rc == 0, "storescu fills the archive", out)
    server.stop()
    keys = ["-k", "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID=" + STUDY]
    # The final response as each client prints it (getscu: its last C-GET response).
    for client, final_line in (("movescu", "Received Final Move Response ("), ("getscu", "Received C-GET Response (")):
        for status, said in (("0xA700", "Unknown Status: 0xa700"), ("0xB000", "Warning")):
            what = "%s, status=%s" % (client, status)
            server = Server(work, ["-d:" + filled, "-q:" + destinations, "-n:status=%s,every=2" % status, "-sq"])
            finals = []
            for attempt in range(3):
                got = os.path.join(work, "got-%s-%s-%d" % (client, status, attempt))
                os.makedirs(got)
                receive = ["+P", str(move_port)] if client == "movescu" else []
                rc, out, _ = run([client, "-v", "-S", "-to", "20"] + receive + ["-od", got] + keys +
                                 ["127.0.0.1", str(server.port)], work)
                final = [l.split(final_line, 1)[1] for l in out.splitlines() if final_line in l]
                finals.append(final[-1] if final else out)
                # The status replaces the final one only: the objects were sent before it.
                check(len(os.listdir(got)) == 2, "%s: run %d retrieves the study" % (what, attempt + 1), out)
            check(len(finals) == 3 and finals[0] == finals[2] == "Success)" and finals[1].startswith(said),
                  "%s: the injected final status, then the next association is served" % what, finals)
            lines = server.stop()
            check(len(lines) == 1 and ("status %s at response" % status) in lines[0], "%s: one fault line" % what,
                  lines)


def check_gateway(work, small, big):
    received = os.path.join(work, "received")
    os.makedirs(received)
    remote_port = loopback.free_port()
    storescp = SCRIPT.started_process(subprocess.Popen(
        ["storescp", "-od", received, str(remote_port)], cwd=work, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL))
    check(loopback.wait_listening(remote_port, storescp) is not None, "storescp listens")
    for setting, expect in (("status=0xB000", "warning"), ("abort=response", "abort")):
        gateway = Server(work, ["-n:" + setting], tail=lambda port: ["-fe", str(port), "127.0.0.1", str(remote_port)])
        before = len(os.listdir(received))
        rc, out, _ = storescu(gateway, [small], work, ["-v"])
        if expect == "warning":
            check(rc == 0 and "Received Store Response (Warning" in out, "gateway: storescu reports the warning", out)
            check(len(os.listdir(received)) == before + 1, "gateway: storescp stored the object")
        else:
            check(rc != 0 and "Peer aborted Association" in out, "gateway: storescu reports the abort", out)
        rc, out, _ = run(["echoscu", "-to", "20", "127.0.0.1", str(gateway.port)], work)
        check(rc == 0 or expect == "abort", "gateway %s: the next association is served" % setting, out)
        lines = gateway.stop()
        check(len(lines) >= 1 and lines[0].startswith("fault: "), "gateway %s: fault line" % setting, lines)
    check_gateway_faults(work, small, big, remote_port)
    storescp.kill()


# The gateway's faults on the caller's side, the gateway tracing (level 1): (setting,
# what storescu sees, the one fault line). every=2: the echo before is association and
# message 1, the store 2 and the echo after 3, which is served as if nothing happened.
GATEWAY_FAULTS = [
    ("delay=600", "delay", "delay 600 ms at response, association 2, message 2"),
    ("slow=200000", "slow", "slow 200000 B/s at request, association 2, message 0"),
    ("close=accept", "fails", "close at accept, association 2, message 0"),
    ("close=data", "fails", "close at data, association 2, message 2"),
    ("close=response", "fails", "close at response, association 2, message 2"),
    ("close=release", "no release", "close at release, association 2, message 0"),
]
FAULT_LINE = re.compile(r"fault: [a-z -]+( [0-9/]+( ms| B/s)?)? at (request|accept|data|response|release), "
                        r"association \d+, message \d+")


def check_gateway_faults(work, small, big, remote_port):
    for setting, sees, line in GATEWAY_FAULTS:
        gateway = Server(work, ["-n:%s,every=2" % setting],
                         tail=lambda port: ["-fe", str(port), "127.0.0.1", str(remote_port), "1"])
        rc, out, _ = run(["echoscu", "-to", "20", "127.0.0.1", str(gateway.port)], work)
        check(rc == 0, "gateway %s: the first association passes" % setting, out)
        rc, out, seconds = storescu(gateway, [big], work)
        if sees == "delay":
            print("gateway delay=600: the store took %.2f s" % seconds)
            check(rc == 0 and 0.6 <= seconds < 5.6, "gateway delay=600: storescu waited %.2f s" % seconds, out)
        elif sees == "slow":
            size = os.path.getsize(big)
            print("gateway slow=200000: %d bytes stored in %.2f s" % (size, seconds))
            check(rc == 0 and 0.9 * size / 200000 <= seconds < 30, "gateway slow=200000: %.2f s" % seconds, out)
        elif sees == "no release":
            check("Release Failed" in out or "Peer aborted" in out or "Peer Requested Release" in out,
                  "gateway %s: storescu sees no release" % setting, out)
        else:
            check(rc != 0, "gateway %s: storescu fails" % setting, out)
        rc, out, _ = run(["echoscu", "-to", "20", "127.0.0.1", str(gateway.port)], work)
        check(rc == 0, "gateway %s: the next association is served" % setting, out)
        lines = gateway.stop()
        check(lines == ["fault: " + line], "gateway %s: the fault line" % setting, lines)
        # Among the trace's lines, the fault stands on a line of its own.
        check(any(l.startswith("Forwarding ") for l in gateway.errors) and
              all(FAULT_LINE.fullmatch(l) for l in gateway.errors if "fault:" in l),
              "gateway %s: the trace shows the fault as a line" % setting, gateway.errors)


def main():
    def body(work):
        small = make_image(os.path.join(work, "small.dcm"), 1)
        big = make_image(os.path.join(work, "big.dcm"), 2, side=400)
        check_status(work, small, big)
        check_reject(work, small)
        check_cuts(work, small, big)
        check_delays(work, small)
        check_slow(work, small)
        check_archive(work, small, big)
        check_gateway(work, small, big)
    return SCRIPT.run(body, DICOM, tools=("storescu", "echoscu", "findscu", "movescu", "getscu", "storescp"))


if __name__ == "__main__":
    sys.exit(main())
