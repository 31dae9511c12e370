#!/usr/bin/python3
"""The forwarding gateway's C-MOVE redirection, -fb and -fB (`dicom -fb LISTEN HOST PORT
[TRACE [RETURNTRACE]]`), on loopback: C-MOVE destinations redirected to "GATEWAY " and one
return gateway on the fixed ports 1233 -> 1234 (skipped when those ports are taken), with
DCMTK's movescu in front of dcmqrscp and with a scripted remote.

Usage: gateway_b.py BIN_DIR [CASE...]   (CASE: names of the functions in CASES)"""
import os
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import gateway_setup  # noqa: E402
import loopback  # noqa: E402
from gateway_setup import (Gateway, ScriptedRemote, answering_one, associate, check, command, element,  # noqa: E402
                           lines, make_image, qr_setup, read_message, release, run, send_message, stored_files,
                           with_archive, without_reports)
from scripted_dul import us  # noqa: E402

STUDY_ROOT_MOVE = "1.2.840.10008.5.1.4.1.2.2.2"
# The fixed ports of the return gateway.
RETURN_LISTEN_PORT = 1233
RETURN_REMOTE_PORT = 1234


def return_gateway(work):
    """-fb: the destination becomes "GATEWAY ", one return gateway on 1233 relays the
    archive's C-STOREs to the host in the destination title, on 1234."""
    def body(work):
        if loopback.listeners(RETURN_LISTEN_PORT) or loopback.listeners(RETURN_REMOTE_PORT):
            print("return gateway skipped: port %d or %d is in use" % (RETURN_LISTEN_PORT, RETURN_REMOTE_PORT))
            return
        received = tempfile.mkdtemp(dir=work)
        with qr_setup.Archive(work, moves={"GATEWAY": RETURN_LISTEN_PORT}) as archive:
            uids = archive.fill([os.path.join(work, "b%d.dcm" % k) for k in range(2)],
                                lambda path, k: make_image(path, patient_id="BACK", name="BACK^%d" % k))
            gw = Gateway(work, "b", archive.port, 0, 0)
            try:
                query = ["-S", "-aec", archive.title, "-k", "QueryRetrieveLevel=STUDY", "-k", "PatientID=BACK"]
                for run_number in (1, 2):
                    for name in os.listdir(received):
                        os.remove(os.path.join(received, name))
                    move = run(["movescu", "-aet", "MOVER", "-aem", "A127.0.0.1", "--port", str(RETURN_REMOTE_PORT),
                                "-od", received] + query + ["127.0.0.1", str(gw.port)])
                    check(move and move.returncode == 0, "-fb: movescu run %d" % run_number,
                          move and move.stderr.decode()[-600:])
                    check(sorted(stored_files(received)) == sorted(uids),
                          "-fb: run %d: the images come back through the return gateway" % run_number,
                          repr(os.listdir(received)))
            finally:
                out, err = gw.stop()
            check(without_reports(out) == b"Start return connection  to A127.0.0.1\n",
                  "-fb: one return gateway for two C-MOVEs", repr(out))
            # Two moves of two images each: the return gateway's lines come in between.
            check(sorted(lines(err)) == sorted(["Forwarding CMOVE-RQ 1"] * 2 + ["Forwarding CSTORE-RQ 1"] * 4),
                  "-fb: forwarding lines of both gateways", repr(err))
        redirected_bytes(work)
    with_archive(work, body)


def redirected_bytes(work):
    """-fB with a scripted remote: a destination of 21 characters is printed cut to 16, and
    the remote gets exactly the eight bytes "GATEWAY " in its place."""
    remote = ScriptedRemote(answering_one(0x0021, STUDY_ROOT_MOVE))
    gw = Gateway(work, "B", remote.port)
    try:
        s, _ = associate(gw.port, [(1, STUDY_ROOT_MOVE)])
        send_message(s, 1, command([(2, STUDY_ROOT_MOVE.encode()), (0x100, us(0x0021)), (0x110, us(1)),
                                    (0x600, b"B127.0.0.1_LONG_TITLE"), (0x700, us(0)), (0x800, us(0x0102))]), True)
        send_message(s, 1, element(0x0008, 0x0052, b"STUDY "), False)
        read_message(s)
        release(s)
    except (OSError, EOFError) as e:
        check(False, "-fB scripted: the exchange", str(e))
    finally:
        record = remote.finish()[0]
        out, _ = gw.stop()
    got = record["messages"][0][1].get((0, 0x600)) if record["messages"] else None
    check(got == b"GATEWAY ", "-fB: the remote's destination is GATEWAY and a space", repr(got))
    check(without_reports(out) == b"Start return connection  to B127.0.0.1_LONG_\n",
          "-fB: the destination printed cut to 16 characters", repr(out))


CASES = [return_gateway]

if __name__ == "__main__":
    sys.exit(gateway_setup.main(CASES, ("storescu", "movescu", "dcmqrscp")))
