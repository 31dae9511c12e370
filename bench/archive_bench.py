#!/usr/bin/env python3
"""The archive (-sq) at scale, set against DCMTK's dcmqridx and dcmqrscp over the same
files. Not run by ctest: `python3 bench/archive_bench.py [--instances N] [BIN_DIR]`.

The folder: N small Secondary Capture files (16 x 16, 8-bit) written directly (a
template with the UIDs and keys put in), in N/100 studies of 200 patients with study
dates over three years; the first study holds 500 instances (the C-MOVE study).

Measured, each side once its files are in the page cache:
- indexing a cold folder: `dicom -sq` from its start until it listens (it indexes the
  folder first), against dcmqridx registering every file;
- C-FIND at STUDY level on one association (request sent to final response, the
  median of repeated queries, no process start-up in it): by PatientID, and by a date
  range of a month;
- C-MOVE of the 500-instance study to DCMTK's storescp (which keeps nothing), movescu's
  whole run.

Every process started here is ended by its own id."""
import argparse
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import support  # noqa: E402
from support import explicit, implicit, loopback, pad, us  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "interop", "support"))
import scripted_dul as dul  # noqa: E402

STUDY_ROOT_FIND = "1.2.840.10008.5.1.4.1.2.2.1"
TITLE = "ARCHIVE"
PATIENTS = 200
MOVE_STUDY_SIZE = 500
SIDE = 16
QUERIES = 30
ARGS_PER_DCMQRIDX = 2000


def study_date(s):
    """Study s's date: days spread over 2020-2022 (28 days a month keeps them valid)."""
    day = s * 7919 % (3 * 12 * 28)
    return b"%04d%02d%02d" % (2020 + day // (12 * 28), day // 28 % 12 + 1, day % 28 + 1)


def write_folder(folder, count):
    """The bench's files; (study UIDs, patient IDs) in study order."""
    os.makedirs(folder)
    studies = max(1, count // 100)
    rest = count - MOVE_STUDY_SIZE
    sizes = [MOVE_STUDY_SIZE] + [rest // (studies - 1) + (1 if s < rest % (studies - 1) else 0)
                                 for s in range(studies - 1)]
    pixels = bytes(range(256))[:SIDE * SIDE] * (SIDE * SIDE // 256 or 1)
    study_uids, patient_ids = [], []
    n = 0
    for s, size in enumerate(sizes):
        p = s % PATIENTS
        pid, name = b"BP%04d" % p, b"BENCH^PATIENT%d" % p
        study = support.UID_ROOT + b".7.%d" % s
        series = study + b".1"
        study_uids.append(study.decode())
        patient_ids.append(pid.decode())
        for i in range(1, size + 1):
            sop = series + b".%d" % i
            body = (implicit(0x0008, 0x0016, pad(support.SECONDARY_CAPTURE)) + implicit(0x0008, 0x0018, pad(sop)) +
                    implicit(0x0008, 0x0020, study_date(s)) + implicit(0x0008, 0x0030, b"120000") +
                    implicit(0x0008, 0x0050, pad(b"A%d" % s)) + implicit(0x0008, 0x0060, b"OT") +
                    implicit(0x0010, 0x0010, pad(name)) + implicit(0x0010, 0x0020, pad(pid)) +
                    implicit(0x0020, 0x000D, pad(study)) + implicit(0x0020, 0x000E, pad(series)) +
                    implicit(0x0020, 0x0010, pad(b"S%d" % s)) + implicit(0x0020, 0x0011, pad(b"1")) +
                    implicit(0x0020, 0x0013, pad(b"%d" % i)) +
                    implicit(0x0028, 0x0002, us(1)) + implicit(0x0028, 0x0004, b"MONOCHROME2 ") +
                    implicit(0x0028, 0x0010, us(SIDE)) + implicit(0x0028, 0x0011, us(SIDE)) +
                    implicit(0x0028, 0x0100, us(8)) + implicit(0x0028, 0x0101, us(8)) +
                    implicit(0x0028, 0x0102, us(7)) + implicit(0x0028, 0x0103, us(0)) +
                    implicit(0x7FE0, 0x0010, pixels))
            head = support.part10_header(support.SECONDARY_CAPTURE, pad(sop), support.IMPLICIT_LITTLE_ENDIAN)
            with open(os.path.join(folder, "b%06d.dcm" % n), "wb") as f:
                f.write(head + body)
            n += 1
    return study_uids, patient_ids


def warm(folder):
    """Reads every file once, so that neither side pays for the disk."""
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            f.read()


def started(args, cwd, **kw):
    return subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, **kw)


def stop(process):
    if process.poll() is None:
        if process.args[0] == "dcmqrscp":
            # Its children (one per association) are in its process group.
            os.killpg(process.pid, signal.SIGKILL)
        else:
            process.kill()
    process.wait()


def find_request(message_id):
    return dul.command_set([(0x0002, dul.uid_bytes(STUDY_ROOT_FIND)), (0x0100, us(0x0020)),
                            (0x0110, us(message_id)), (0x0700, us(0)), (0x0800, us(0x0102))])


def identifier(keys):
    """A STUDY-level identifier: keys is [(group, element, value bytes)] asked besides
    the level, the study UID and the patient ID."""
    elements = {(0x0008, 0x0052): b"STUDY ", (0x0020, 0x000D): b"", (0x0010, 0x0020): b"", (0x0008, 0x0020): b""}
    for g, e, v in keys:
        elements[(g, e)] = v
    return b"".join(dul.element(g, e, v) for (g, e), v in sorted(elements.items()))


def find_times(port, keys):
    """(median seconds per query, matches) of QUERIES C-FINDs on one association."""
    peer = dul.Peer.connect(port)
    # The request leaves whole, at once: no wait on the peer's delayed acknowledgement.
    peer.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    answer = peer.associate([(1, STUDY_ROOT_FIND, [dul.IMPLICIT_LE])], called=TITLE)
    if not isinstance(answer, dict):
        raise RuntimeError("association refused: %r" % (answer,))
    times, matches = [], 0
    data = identifier(keys)
    for q in range(QUERIES):
        begun = time.perf_counter()
        peer.send(dul.p_data(1, 3, find_request(q + 1)) + dul.p_data(1, 2, data))
        matches = 0
        while True:
            message = peer.read_message()
            if message is None or len(message) != 3:
                raise RuntimeError("no find response")
            if not message[1]:
                continue
            status = [v for g, e, v in dul.parse_elements(message[2]) if (g, e) == (0, 0x0900)]
            if status and struct.unpack("<H", status[0])[0] in (0xFF00, 0xFF01):
                matches += 1
                continue
            break
        times.append(time.perf_counter() - begun)
    peer.release()
    peer.close()
    return statistics.median(times), matches


def move_time(port, store_port, study):
    begun = time.perf_counter()
    p = subprocess.run(["movescu", "-S", "-aec", TITLE, "-aem", "STORE", "-k", "QueryRetrieveLevel=STUDY",
                        "-k", "StudyInstanceUID=" + study, "127.0.0.1", str(port)],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    spent = time.perf_counter() - begun
    if p.returncode != 0:
        raise RuntimeError("movescu failed: %s" % p.stderr.decode(errors="replace")[-500:])
    return spent


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--instances", type=int, default=100000)
    # dcmqridx takes time growing with the square of the files (12 s for 2,000 here):
    # at 100,000 only this side can be measured in reasonable time.
    parser.add_argument("--without-dcmtk", action="store_true")
    parser.add_argument("bin_dir", nargs="?", default="build/bin")
    args = parser.parse_args()
    dicom = os.path.abspath(os.path.join(args.bin_dir, "dicom"))
    work = tempfile.mkdtemp(prefix="dicomtk-archive-bench-")
    running = []
    try:
        ours_dir, theirs_dir = os.path.join(work, "ours"), os.path.join(work, "theirs")
        begun = time.perf_counter()
        studies, patients = write_folder(ours_dir, args.instances)
        print("wrote %d files in %d studies in %.1f s" % (args.instances, len(studies), time.perf_counter() - begun))
        dcmtk = not args.without_dcmtk
        if dcmtk:
            shutil.copytree(ours_dir, theirs_dir)
            warm(theirs_dir)
        warm(ours_dir)

        port, their_port, store_port = loopback.free_port(), loopback.free_port(), loopback.free_port()
        with open(os.path.join(work, "dest.txt"), "w") as f:
            f.write("STORE 127.0.0.1 %d\n" % store_port)
        begun = time.perf_counter()
        ours = started([dicom, "-d:" + ours_dir, "-l:" + TITLE, "-q:" + os.path.join(work, "dest.txt"), "-sq",
                        str(port)], work)
        running.append(ours)
        if loopback.wait_listening(port, ours, timeout=3600) is None:
            raise RuntimeError("dicom -sq did not start")
        our_index = time.perf_counter() - begun

        their_index = None
        if dcmtk:
            names = sorted(os.listdir(theirs_dir))
            begun = time.perf_counter()
            for at in range(0, len(names), ARGS_PER_DCMQRIDX):
                subprocess.run(["dcmqridx", theirs_dir] + [os.path.join(theirs_dir, n)
                                                           for n in names[at:at + ARGS_PER_DCMQRIDX]],
                               check=True, stdin=subprocess.DEVNULL, capture_output=True)
            their_index = time.perf_counter() - begun
            config = os.path.join(work, "dcmqrscp.cfg")
            with open(config, "w") as f:
                f.write("NetworkTCPPort = %d\nMaxPDUSize = 16384\nMaxAssociations = 16\n" % their_port)
                f.write("HostTable BEGIN\nstore = (STORE, 127.0.0.1, %d)\nHostTable END\n" % store_port)
                f.write("VendorTable BEGIN\nVendorTable END\n")
                f.write("AETable BEGIN\n%s %s RW (5000, 100000mb) ANY\nAETable END\n" % (TITLE, theirs_dir))
            theirs = started(["dcmqrscp", "-c", config, str(their_port)], work, start_new_session=True)
            running.append(theirs)
            if loopback.wait_listening(their_port, theirs) is None:
                raise RuntimeError("dcmqrscp did not start")

        print("indexing %d files: dicom -sq %.2f s, dcmqridx %s" %
              (args.instances, our_index, "%.2f s" % their_index if dcmtk else "not run"))
        pid = patients[len(patients) // 2]
        cases = [("PatientID=%s" % pid, [(0x0010, 0x0020, pid.encode())]),
                 ("StudyDate=20210301-20210331", [(0x0008, 0x0020, b"20210301-20210331 ")])]
        for what, keys in cases:
            ours_t, ours_n = find_times(port, keys)
            line = "C-FIND STUDY %s: dicom %.2f ms (%d matches)" % (what, ours_t * 1000, ours_n)
            if dcmtk:
                theirs_t, theirs_n = find_times(their_port, keys)
                line += ", dcmqrscp %.2f ms (%d matches), %.0fx" % (theirs_t * 1000, theirs_n, theirs_t / ours_t)
            print(line)

        store = started(["storescp", "--ignore", "-aet", "STORE", str(store_port)], work)
        running.append(store)
        loopback.wait_listening(store_port, store)
        ours_m = move_time(port, store_port, studies[0])
        line = "C-MOVE of %d instances: dicom %.2f s (%.0f/s)" % (MOVE_STUDY_SIZE, ours_m, MOVE_STUDY_SIZE / ours_m)
        if dcmtk:
            theirs_m = move_time(their_port, store_port, studies[0])
            line += ", dcmqrscp %.2f s (%.0f/s)" % (theirs_m, MOVE_STUDY_SIZE / theirs_m)
        print(line)
    finally:
        for p in running:
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
