#!/usr/bin/python3
"""The forwarding gateway's patient-ID repair, -ff and -fF (`dicom -ff LISTEN HOST PORT`),
on loopback: patient identities repaired in the files storescp receives from DCMTK's
storescu, and in C-FIND identifiers of a scripted peer only with -ff.

Usage: gateway_f.py BIN_DIR [CASE...]   (CASE: names of the functions in CASES)"""
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import gateway_setup  # noqa: E402
import scripted_dul as dul  # noqa: E402
from gateway_setup import (Gateway, ScriptedRemote, answering_one, associate, check, element, make_image,  # noqa: E402
                           raw_value, read_message, release, request_command, run, send_message, stored_files,
                           storescp_behind, without_reports)


def fix_patient_identity_files(work):
    """-ff and -fF repair the identities of the files storescp receives."""
    cases = [  # (patient ID, name, stored ID, stored name)
        ("0001234567", "DOE^JOHN", b"1234567\0", b"DOE^JOHN"),
        ("0012345678", "DOE^JANE", b"12345678", b"DOE^JANE"),
        ("0000123456", "ROE^RICH", b"0000123456", b"ROE^RICH"),
        ("01234567", "ROE^ANNE", b"1234567\0", b"ROE^ANNE"),
        (None, "NO^ID", b"00000000", b"NO^ID "),
        ("7654321", None, b"7654321 ", b"NO NAME\0"),
    ]
    files, uids = [], []
    for k, (pid, name, _, _) in enumerate(cases):
        files.append(os.path.join(work, "fix%d.dcm" % k))
        uids.append(make_image(files[-1], patient_id=pid, name=name))
    for letter in ("f", "F"):
        scp, folder, gw = storescp_behind(work, letter)
        if not check(scp and gw.listening, "-f%s: storescp and the gateway listen" % letter):
            continue
        try:
            store = run(["storescu", "127.0.0.1", str(gw.port)] + files)
            check(store is not None and store.returncode == 0, "-f%s: storescu" % letter, store and store.stderr.decode())
            stored = stored_files(folder)
            for uid, (pid, name, want_id, want_name) in zip(uids, cases):
                ds = stored.get(uid)
                if not check(ds is not None, "-f%s: the file of %r arrives" % (letter, pid)):
                    continue
                got = (raw_value(ds, 0x00100020), raw_value(ds, 0x00100010))
                check(got == (want_id, want_name), "-f%s: patient %r stored as %r" % (letter, pid, (want_id, want_name)),
                      "got %r" % (got,))
            out, _ = gw.output()
            sep = b"-" * 64 + b"\n"
            printed = without_reports(out)
            expected = (sep + b"stripped leading zeros of patient ID: 0001234567 to 1234567\n" + sep +
                        sep + b"stripped leading zeros of patient ID: 0012345678 to 12345678\n" + sep +
                        sep + b"stripped leading zeros of patient ID: 01234567 to 1234567\n" + sep +
                        sep + b"Added missing patient ID: 00000000\n" + sep)
            check(printed == expected, "-f%s: the repair lines" % letter, repr(printed))
        finally:
            gw.stop()
            scp.stop()


def fix_on_queries(work):
    """-ff repairs C-FIND identifiers too; -fF leaves them as they came."""
    identifier = element(0x0008, 0x0052, b"STUDY ") + element(0x0010, 0x0020, b"0001234567")
    cases = {"f": {(0x0008, 0x0052): b"STUDY ", (0x0010, 0x0010): b"NO NAME\0", (0x0010, 0x0020): b"1234567\0"},
             "F": {(0x0008, 0x0052): b"STUDY ", (0x0010, 0x0020): b"0001234567"}}
    for letter, expected in cases.items():
        remote = ScriptedRemote(answering_one(0x0020, dul.STUDY_ROOT_FIND))
        gw = Gateway(work, letter, remote.port)
        try:
            s, _ = associate(gw.port, [(1, dul.STUDY_ROOT_FIND)])
            send_message(s, 1, request_command(0x0020, dul.STUDY_ROOT_FIND, 1, True), True)
            send_message(s, 1, identifier, False)
            read_message(s)
            release(s)
        except (OSError, EOFError) as e:
            check(False, "-f%s on C-FIND: the exchange" % letter, str(e))
        finally:
            record = remote.finish()[0]
            gw.stop()
        messages = record["messages"]
        got = messages[1][1] if len(messages) > 1 else None
        check(got == expected, "-f%s on C-FIND: the identifier the remote receives" % letter, repr(got))


CASES = [fix_patient_identity_files, fix_on_queries]

if __name__ == "__main__":
    sys.exit(gateway_setup.main(CASES, ("storescp", "storescu")))
