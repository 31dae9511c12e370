#!/usr/bin/env python3
"""The logs of -i against DCMTK's storescu, echoscu, findscu and storescp:

- `dicom -i -sc PORT`: the association line (127.0.0.1:port, both titles, the accepted
  contexts by name, or every context refused with its reason), the C-STORE line (class
  name, instance UID, the data set's bytes as encoded on the wire, "success (0000)"),
  a C-FIND the server does not serve ("failure: unrecognised operation (0211)");
- `dicom -n:reject=1/1/7 -i -sc PORT`: the reject in words;
- `-i:debug`: a line per PDU with its type and length;
- the clients (echo and send-image) against storescp: their association and message lines;
- the gateway between storescu and storescp: both associations and the C-STORE each way;
- the move and get clients against the archive (`-sq`), the get client into a folder it
  makes;
- without -i the server's standard error is what it is with -i less the log lines;
- a bad level is refused with the usage and exit code 1.

Usage: logs.py BIN_DIR"""
import io
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import loopback  # noqa: E402
import scripted_dul  # noqa: E402
import script_run  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
TIMEOUT = 60
SC_CLASS = "1.2.840.10008.5.1.4.1.1.7"
INSTANCE = "1.2.826.0.1.3680043.2.1143.94.1"

SCRIPT = script_run.Script("logs")
check = SCRIPT.check

# A log line; other output without a newline of its own may stand in front of it.
LOG_LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (info|debug): ([^\n]*)\n")


def make_image(path):
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian
    ds = Dataset()
    ds.SOPClassUID = SC_CLASS
    ds.SOPInstanceUID = INSTANCE
    ds.PatientName = "LOG^TEST"
    ds.PatientID = "LOG1"
    ds.StudyInstanceUID = INSTANCE + ".1"
    ds.SeriesInstanceUID = INSTANCE + ".1.1"
    ds.Modality = "OT"
    ds.Rows = ds.Columns = 8
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    ds.PixelData = bytes(range(64))
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = ds.SOPClassUID
    meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(path, write_like_original=False)
    return ds


def implicit_length(ds):
    """The data set's length in implicit VR little endian, as it travels."""
    from pydicom.filebase import DicomBytesIO
    from pydicom.filewriter import write_dataset
    out = DicomBytesIO()
    out.is_little_endian = True
    out.is_implicit_VR = True
    write_dataset(out, ds)
    return len(out.getvalue())


def run(args, cwd):
    p = subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=TIMEOUT)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


class Server:
    """`dicom OPTIONS PORT` in the background on a free port; stop() gives its standard error."""

    def __init__(self, work, options):
        self.port = loopback.free_port()
        self.process = SCRIPT.started_process(subprocess.Popen(
            [DICOM] + options + [str(self.port)], cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE))
        check(loopback.wait_listening(self.port, self.process) is not None, "%s listens" % " ".join(options))

    def stop(self):
        self.process.kill()
        _, err = self.process.communicate(timeout=10)
        return err.decode(errors="replace")


def logs(text, level=None):
    return [m.group(2) for m in LOG_LINE.finditer(text) if level is None or m.group(1) == level]


def storescu(port, files, work, extra=()):
    return run(["storescu", "-to", "20", "-ta", "20", "-td", "20", "-aet", "MODALITY", "-aec", "ARCHIVE"] +
               list(extra) + ["127.0.0.1", str(port)] + files, work)


def check_server(work, image, ds):
    server = Server(work, ["-i", "-sc"])
    rc, out, err = storescu(server.port, [image], work, ["-R"])
    check(rc == 0, "storescu stores", out + err)
    # Explicit VR only, which the server does not take: the context is refused.
    peer = scripted_dul.Peer.connect(server.port)
    peer.associate([(1, SC_CLASS, ["1.2.840.10008.1.2.1"])], called="ARCHIVE", calling="MODALITY")
    peer.close()
    run(["findscu", "-to", "20", "-S", "-k", "QueryRetrieveLevel=STUDY", "127.0.0.1", str(server.port)], work)
    lines = logs(server.stop(), "info")
    peer = r"association from 127\.0\.0\.1:\d+, MODALITY to ARCHIVE: "
    check(any(re.match(peer + "accepted; accepted Secondary Capture Image Storage$", l) for l in lines),
          "the association line names peer, titles and the accepted context", lines)
    check(any(re.match(peer + r"refused; accepted no context; refused Secondary Capture Image Storage "
                       r"\(transfer syntaxes not supported\)$", l) for l in lines),
          "a refused context is named with its reason", lines)
    store = "C-STORE (received) of Secondary Capture Image Storage, instance %s, %d bytes: success (0000), " % (
        INSTANCE, implicit_length(ds))
    check(any(l.startswith(store) and l.endswith(" ms") for l in lines), "the C-STORE line: " + store, lines)
    check(any(l.startswith("C-FIND (received) of Study Root Query/Retrieve Information Model - FIND, ") and
              l.split(": ", 1)[1].startswith("failure: unrecognised operation (0211)") for l in lines),
          "an unserved C-FIND's status in words", lines)


def check_reject(work):
    server = Server(work, ["-n:reject=1/1/7", "-i", "-sc"])
    rc, out, err = run(["echoscu", "-to", "20", "127.0.0.1", str(server.port)], work)
    check(rc != 0, "echoscu is rejected", out + err)
    lines = logs(server.stop(), "info")
    check(any(re.match(r"association from 127\.0\.0\.1:\d+, ECHOSCU to ANY-SCP: rejected \(permanent\): called AE "
                       r"title not recognised \(service user; 1/1/7\); proposed Verification SOP Class$", l)
              for l in lines), "the reject in words", lines)


def check_debug(work, image):
    server = Server(work, ["-i:debug", "-sc"])
    storescu(server.port, [image], work, ["-R"])
    err = server.stop()
    debug = logs(err, "debug")
    for pdu in (r"received A-ASSOCIATE-RQ \(type 1\), \d+ bytes", r"sent A-ASSOCIATE-AC \(type 2\), \d+ bytes",
                r"received P-DATA-TF \(type 4\), \d+ bytes", r"sent P-DATA-TF \(type 4\), \d+ bytes",
                r"received A-RELEASE-RQ \(type 5\), 4 bytes", r"sent A-RELEASE-RP \(type 6\), 4 bytes"):
        check(any(re.fullmatch(pdu, l) for l in debug), "debug: " + pdu, debug)
    check(any(l.startswith("C-STORE (received)") for l in logs(err, "info")), "debug keeps the info lines")


def check_clients(work, image):
    port = loopback.free_port()
    received = os.path.join(work, "received")
    os.makedirs(received)
    scp = SCRIPT.started_process(subprocess.Popen(
        ["storescp", "-aet", "PACS", "-od", received, str(port)], cwd=work, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    check(loopback.wait_listening(port, scp) is not None, "storescp listens")
    rc, out, err = run([DICOM, "-i", "-l:ME", "-r:PACS", "127.0.0.1", str(port)], work)
    lines = logs(err)
    check("association to 127.0.0.1:%d, ME to PACS: accepted; accepted Verification SOP Class" % port in lines,
          "the echo client's association line", err)
    check(any(l.startswith("C-ECHO (sent) of Verification SOP Class, 0 bytes: success (0000), ") for l in lines),
          "the echo client's message line", err)
    run([DICOM, "-i", "-l:ME", "-r:PACS", "-t", image, "127.0.0.1", str(port)], work)
    rc, out, err = run([DICOM, "-i", "-l:ME", "-r:PACS", "-t", image, "127.0.0.1", str(port)], work)
    check(any(l.startswith("C-STORE (sent) of Secondary Capture Image Storage, instance %s, " % INSTANCE) and
              "success (0000)" in l for l in logs(err)), "send-image's C-STORE line", err)
    scp.kill()
    scp.wait()


def background(work, args):
    return SCRIPT.started_process(subprocess.Popen(args, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.PIPE))


def stop(process):
    process.kill()
    return process.communicate(timeout=10)[1].decode(errors="replace")


def check_gateway(work, image):
    """The gateway logs both of its associations and the message each way."""
    scp_port, port = loopback.free_port(), loopback.free_port()
    received = os.path.join(work, "through-gateway")
    os.makedirs(received)
    scp = background(work, ["storescp", "-aet", "ARCHIVE", "-od", received, str(scp_port)])
    check(loopback.wait_listening(scp_port, scp) is not None, "storescp listens")
    gateway = background(work, [DICOM, "-i", "-fe", str(port), "127.0.0.1", str(scp_port), "0"])
    check(loopback.wait_listening(port, gateway) is not None, "the gateway listens")
    rc, out, err = storescu(port, [image], work)
    check(rc == 0, "storescu stores through the gateway", out + err)
    lines = logs(stop(gateway), "info")
    stop(scp)
    check(any(re.match(r"association from 127\.0\.0\.1:\d+, MODALITY to ARCHIVE: accepted; accepted .*"
                       r"Secondary Capture Image Storage", l) for l in lines), "the caller's association", lines)
    check(any(l.startswith("association to 127.0.0.1:%d, MODALITY to ARCHIVE: accepted; " % scp_port) for l in lines),
          "the gateway's own association to the remote node", lines)
    for way in ("received", "sent"):
        check(any(l.startswith("C-STORE (%s) of Secondary Capture Image Storage, instance %s, " % (way, INSTANCE)) and
                  "success (0000)" in l for l in lines), "the gateway's C-STORE line (%s)" % way, lines)


def check_retrieve(work, image):
    """The move and get clients against the archive: their association and request lines;
    the get client makes its missing folder."""
    dest_port, port = loopback.free_port(), loopback.free_port()
    received = os.path.join(work, "moved")
    os.makedirs(received)
    scp = background(work, ["storescp", "-aet", "STORE", "-od", received, str(dest_port)])
    destinations = os.path.join(work, "destinations.txt")
    with open(destinations, "w") as f:
        f.write("STORE 127.0.0.1 %d\n" % dest_port)
    archive = background(work, [DICOM, "-d:archive", "-q:" + destinations, "-sq", str(port)])
    check(loopback.wait_listening(port, archive) is not None and loopback.wait_listening(dest_port, scp) is not None,
          "the archive and the destination listen")
    rc, out, err = storescu(port, [image], work)
    check(rc == 0, "the archive keeps the image", out + err)
    keys = ["-k:QueryRetrieveLevel=STUDY", "-k:PatientID=LOG1", "127.0.0.1", str(port)]
    rc, out, err = run([DICOM, "-i", "-l:STORE", "-r:ARCHIVE", "-m"] + keys, work)
    moved = logs(err, "info")
    check(any(l.startswith("association to 127.0.0.1:%d, STORE to ARCHIVE: accepted; " % port) for l in moved),
          "the move client's association", err)
    check(any(l.startswith("C-MOVE (sent) of Study Root Query/Retrieve Information Model - MOVE, ") and
              l.split(": ", 1)[1].startswith("success (0000)") for l in moved), "the move client's request line", err)
    rc, out, err = run([DICOM, "-i", "-r:ARCHIVE", "-g", "-d:new/folder"] + keys, work)
    got = logs(err, "info")
    check(any(l.startswith("C-STORE (received) of Secondary Capture Image Storage, instance %s, " % INSTANCE) and
              "success (0000)" in l for l in got), "the get client's sub-operation line", err)
    check(any(l.startswith("C-GET (sent) of Study Root Query/Retrieve Information Model - GET, ") and
              l.split(": ", 1)[1].startswith("success (0000)") for l in got), "the get client's request line", err)
    check(os.path.isfile(os.path.join(work, "new", "folder", INSTANCE + ".dcm")), "the get client made its folder",
          out + err)
    stop(archive)
    stop(scp)


def check_unchanged(work, image):
    """Without -i, standard error is the same less the log lines."""
    errs = []
    for options in (["-sc"], ["-i", "-sc"]):
        server = Server(work, options)
        storescu(server.port, [image], work, ["-R"])
        run(["echoscu", "-to", "20", "127.0.0.1", str(server.port)], work)
        errs.append(server.stop())
    check(not logs(errs[0]), "no log line without -i", errs[0])
    check(LOG_LINE.sub("", errs[1]) == errs[0], "with -i only the log lines are added", errs)


def check_bad_level(work):
    rc, out, err = run([DICOM, "-i:loud", "-se"], work)
    check(rc == 1 and "-i: log level is info or debug" in err and "usage: dicom" in err, "a bad level is refused",
          (rc, err))


def main():
    def body(work):
        image = os.path.join(work, "image.dcm")
        ds = make_image(image)
        check_server(work, image, ds)
        check_reject(work)
        check_debug(work, image)
        check_clients(work, image)
        check_gateway(work, image)
        check_retrieve(work, image)
        check_unchanged(work, image)
        check_bad_level(work)
    return SCRIPT.run(body, DICOM, tools=("storescu", "echoscu", "findscu", "storescp"))


if __name__ == "__main__":
    sys.exit(main())
