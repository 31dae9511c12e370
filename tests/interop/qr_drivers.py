#!/usr/bin/python3
"""The query and retrieve drivers through real associations with DCMTK.

The providers: the example server qr_server (QueryProvider and RetrieveProvider over a
catalogue in memory) answers findscu, with one pending response per match and the final
status, and a cancel after the first response; it answers movescu by storing on storescp
with the pending and final counts, also when the destination takes none of the classes
(store_receiver with an acceptance file) and when storescp fails the second C-STORE of
five (its file name is taken by a folder). The refusals of both providers come with their
statuses. The users: the example client qr_client (QueryUser and RetrieveUser) against
dcmqrscp.

The catalogue of qr_server, in its order: PID001 DOE^JANE has study 2.25.7001.1 (CT,
instances 2.25.7001.1.1.1 and .2) and 2.25.7001.2 (MR, 2.25.7001.2.1.1); PID002
ROE^RICHARD has study 2.25.7002.1 (CT 2.25.7002.1.1.1, SC 2.25.7002.1.2.1).

Usage: qr_drivers.py BIN_DIR"""
import os
import re
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
sys.path.insert(0, HERE)
import loopback  # noqa: E402
import qr_setup  # noqa: E402
from example_programs import Checks, ExampleServer, run  # noqa: E402

BIN_DIR = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
WORK = tempfile.mkdtemp(prefix="dicomtk-qrdrivers-")

checks = Checks()
check = checks.check


def responses(text, kind):
    """(status, remaining, completed, failed, warning) of every incoming `kind` message in
    a DCMTK program's debug output; a count the message lacks is None."""
    found = []
    for block in text.split("INCOMING DIMSE MESSAGE")[1:]:
        block = block.split("END DIMSE MESSAGE")[0]
        if not re.search(r"Message Type\s+: %s\n" % kind, block):
            continue
        status = re.search(r"DIMSE Status\s+: 0x([0-9a-f]{4})", block)
        counts = [re.search(r"%s Suboperations\s+: (\d+)" % n, block)
                  for n in ("Remaining", "Completed", "Failed", "Warning")]
        found.append((status.group(1) if status else None,) + tuple(int(c.group(1)) if c else None for c in counts))
    return found


def statuses(text, kind="C-FIND RSP"):
    return [r[0] for r in responses(text, kind)]


def findscu(server, keys, *options):
    args = ["findscu", "-d"] + list(options)
    if "-P" not in options:
        args.append("-S")
    for k in keys:
        args += ["-k", k]
    return run(args + ["127.0.0.1", str(server.port)])


def movescu(server, destination, keys):
    args = ["movescu", "-d", "-S", "-aem", destination]
    for k in keys:
        args += ["-k", k]
    return run(args + ["127.0.0.1", str(server.port)])


# ---------------------------------------------------------------------------------------
# The query provider.

def test_query_provider_answers_findscu():
    with ExampleServer(BIN_DIR, "qr_server") as server:
        studies = findscu(server, ["QueryRetrieveLevel=STUDY", "PatientName=DOE*", "StudyInstanceUID"])
        patients = findscu(server, ["QueryRetrieveLevel=PATIENT", "PatientID"], "-P")
        nothing = findscu(server, ["QueryRetrieveLevel=STUDY", "PatientName=NOBODY"])
        no_level = findscu(server, ["PatientName"])
        bad_level = findscu(server, ["QueryRetrieveLevel=FRAME"])
    code, text = studies
    check(code == 0 and statuses(text) == ["ff00", "ff00", "0000"], "one pending response per study, then success",
          text)
    check("2.25.7001.1" in text and "2.25.7001.2" in text and "2.25.7002.1" not in text,
          "the identifiers carry the matching studies", text)
    check(statuses(patients[1]) == ["ff00", "ff00", "0000"] and "PID002" in patients[1],
          "the Patient Root model answers at patient level", patients[1])
    check(statuses(nothing[1]) == ["0000"], "a query without match gets the final response only", nothing[1])
    check(statuses(no_level[1]) == ["c011"], "a query without level is refused with 0xC011", no_level[1])
    check(statuses(bad_level[1]) == ["c001"], "a level the catalogue does not know fails the search with 0xC001",
          bad_level[1])


def test_query_cancel_stops_the_pending_responses():
    # -hold 1: the server waits after its first response for what findscu sends then.
    with ExampleServer(BIN_DIR, "qr_server", ["-hold", "1"]) as server:
        code, text = findscu(server, ["QueryRetrieveLevel=STUDY", "StudyInstanceUID"], "--cancel", "1")
    check("Sending Cancel Request" in text, "findscu sends its C-CANCEL-RQ", text)
    check(statuses(text) == ["ff00", "fe00"], "no pending response after the cancel; final status 0xFE00", text)
    check("qr_server: report 3: Query received cancel request" in server.err, "the provider reports the cancel",
          server.err)


# ---------------------------------------------------------------------------------------
# The retrieve provider.

def stored(dest):
    return sorted(os.path.basename(f) for f in dest.received() if os.path.isfile(f))


def test_retrieve_provider_stores_on_storescp():
    with qr_setup.StoreSCP("DEST", work=WORK) as dest, \
            ExampleServer(BIN_DIR, "qr_server", ["-dest", "DEST=127.0.0.1:%d" % dest.port]) as server:
        code, text = movescu(server, "DEST", ["QueryRetrieveLevel=STUDY", "StudyInstanceUID=2.25.7001.1"])
        got = stored(dest)
    check(code == 0 and responses(text, "C-MOVE RSP") == [("ff00", 1, 1, 0, 0), ("ff00", 0, 2, 0, 0),
                                                          ("0000", 0, 2, 0, 0)],
          "a pending response per instance, then success with the counts", text)
    check(got == ["CT.2.25.7001.1.1.1", "CT.2.25.7001.1.1.2"], "storescp received the study", got)


def test_a_failed_store_ends_the_retrieve():
    with qr_setup.StoreSCP("DEST", work=WORK) as dest:
        # storescp cannot write the second instance where a folder has its name, and
        # answers that C-STORE with a failure.
        os.mkdir(os.path.join(dest.folder, "CT.2.25.7001.1.1.2"))
        with ExampleServer(BIN_DIR, "qr_server", ["-dest", "DEST=127.0.0.1:%d" % dest.port]) as server:
            code, text = movescu(server, "DEST", ["QueryRetrieveLevel=STUDY"])
        got = stored(dest)
        log = dest.log()
    check(responses(text, "C-MOVE RSP") == [("ff00", 4, 1, 0, 0), ("b000", 0, 1, 4, 0)],
          "no pending response for the failed store; 0xB000 with completed 1, failed 4", text)
    check(got == ["CT.2.25.7001.1.1.1"], "nothing after the failed store was sent", (got, log))


def test_a_destination_taking_no_class_fails_each_sub_operation():
    folder = os.path.join(WORK, "none-received")
    os.makedirs(folder)
    acceptance = os.path.join(WORK, "verification-only.txt")
    with open(acceptance, "w") as f:
        f.write("Echo 1.2.840.10008.1.1 abstract\n")
    with ExampleServer(BIN_DIR, "store_receiver", ["-a", acceptance], [folder]) as none, \
            ExampleServer(BIN_DIR, "qr_server", ["-dest", "NONE=127.0.0.1:%d" % none.port]) as server:
        code, text = movescu(server, "NONE", ["QueryRetrieveLevel=PATIENT", "PatientID=PID002"])
    check(responses(text, "C-MOVE RSP") == [("ff00", 1, 0, 1, 0), ("ff00", 0, 0, 2, 0), ("b000", 0, 0, 2, 0)],
          "each instance fails on its own; 0xB000 with failed 2", text)
    check(os.listdir(folder) == [], "nothing was stored", os.listdir(folder))


def test_retrieve_refusals_carry_their_status():
    down = loopback.free_port()  # nobody listens there
    with ExampleServer(BIN_DIR, "qr_server", ["-dest", "DOWN=127.0.0.1:%d" % down]) as server:
        cases = [
            ("an unknown destination", "ELSEWHERE", ["QueryRetrieveLevel=STUDY"], "c003"),
            ("a destination nobody answers", "DOWN", ["QueryRetrieveLevel=STUDY"], "c005"),
            ("a retrieve without level", "DOWN", ["StudyInstanceUID=2.25.7001.1"], "c013"),
            ("a level the catalogue does not know", "DOWN", ["QueryRetrieveLevel=FRAME"], "c004"),
        ]
        for what, destination, keys, status in cases:
            code, text = movescu(server, destination, keys)
            check(responses(text, "C-MOVE RSP") == [(status, 0, 0, 0, 0)],
                  "%s: one final response 0x%s without counts" % (what, status), text)


# ---------------------------------------------------------------------------------------
# The users against dcmqrscp.

def qr_client(archive, *args):
    return run([os.path.join(BIN_DIR, "qr_client"), args[0], "-aec", archive.title] + list(args[1:])
               + ["127.0.0.1", str(archive.port)])


def test_users_against_dcmqrscp():
    with qr_setup.StoreSCP("DEST", work=WORK) as dest, \
            qr_setup.Archive(work=WORK, moves={"DEST": dest.port}) as archive:
        patients = archive.fill()
        studies = [s for p in patients for s in p.studies]
        found = qr_client(archive, "find", "-k", "0008,0052=STUDY", "-k", "0020,000d", "-k", "0010,0020")
        by_patient = qr_client(archive, "find", "-patient", "-k", "0008,0052=PATIENT", "-k", "0010,0020")
        first = patients[0].studies[0]
        moved = qr_client(archive, "move", "-dest", "DEST", "-k", "0008,0052=STUDY", "-k", "0020,000d=%s" % first.uid)
        unknown = qr_client(archive, "move", "-dest", "NOWHERE", "-k", "0008,0052=STUDY")
        got = sorted(os.path.basename(f) for f in dest.received())
    code, text = found
    check(code == 0 and text.count("response 0xff00") == len(studies) and text.endswith("response 0x0000\n"),
          "QueryUser gets one identifier per study and the final response", text)
    check(all(s.uid in text for s in studies), "every study is found", text)
    check(by_patient[0] == 0 and by_patient[1].count("response 0xff00") == len(patients)
          and all(p.patient_id in by_patient[1] for p in patients), "QueryUser in the Patient Root model",
          by_patient[1])
    images = [i for series in first.series for i in series.images]
    code, text = moved
    check(code == 0 and "response 0x0000 remaining 0 completed %d failed 0" % len(images) in text,
          "RetrieveUser follows the pending responses to the final success", text)
    check(got == sorted("SC.%s" % i.sop_instance_uid for i in images), "the study reached the destination", got)
    code, text = unknown
    check(code == 3 and "response 0xa801" in text and "0xff00" not in text,
          "RetrieveUser ends with the archive's refusal", text)


def main():
    try:
        return checks.run_all([
            test_query_provider_answers_findscu,
            test_query_cancel_stops_the_pending_responses,
            test_retrieve_provider_stores_on_storescp,
            test_a_failed_store_ends_the_retrieve,
            test_a_destination_taking_no_class_fails_each_sub_operation,
            test_retrieve_refusals_carry_their_status,
            test_users_against_dcmqrscp,
        ])
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
