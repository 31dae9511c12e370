#!/usr/bin/python3
"""The checked association engine through real peers: the example storage receiver
(store_receiver, on CheckedPDU_Service) with different acceptance files, called by
DCMTK's echoscu and storescu. Titles refused with their A-ASSOCIATE-RJ reasons, contexts
refused for their abstract syntax, the "Testing transfer" reports, a file of comments
only, words too long for an entry, and a last line without a line feed.

Usage: checked_engine.py BIN_DIR"""
import os
import re
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from example_programs import Checks, ExampleServer, run, write_image  # noqa: E402

BIN_DIR = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
WORK = tempfile.mkdtemp(prefix="dicomtk-checked-")

VERIFICATION = "1.2.840.10008.1.1"
CT = "1.2.840.10008.5.1.4.1.1.2"
SC = "1.2.840.10008.5.1.4.1.1.7"
IMPLICIT = "1.2.840.10008.1.2"
EXPLICIT = "1.2.840.10008.1.2.1"
REPORT = "store_receiver: report %d: %s"

checks = Checks()
check = checks.check


class Receiver(ExampleServer):
    """store_receiver with an acceptance file of `contents` (none: no file at all), storing
    into a folder of its own."""
    serial = 0

    def __init__(self, contents=None):
        Receiver.serial += 1
        self.folder = os.path.join(WORK, "received-%d" % Receiver.serial)
        os.makedirs(self.folder)
        args = []
        if contents is not None:
            self.acceptance = os.path.join(WORK, "acceptance-%d.txt" % Receiver.serial)
            with open(self.acceptance, "w", newline="") as f:
                f.write(contents)
            args = ["-a", self.acceptance]
        super().__init__(BIN_DIR, "store_receiver", args, [self.folder])

    def files(self):
        return sorted(os.listdir(self.folder))

    def reports(self):
        return [line for line in self.err.splitlines() if line.startswith("store_receiver: report")]


def echo(receiver, calling="ECHOSCU", called="ANY-SCP"):
    return run(["echoscu", "-aet", calling, "-aec", called, "127.0.0.1", str(receiver.port)])


def image(sop_class, uid):
    return write_image(os.path.join(WORK, "%s.dcm" % uid), sop_class, uid)


def test_titles_are_checked_with_their_reject_reasons():
    contents = "# who may call and what we answer to\nStore STORESCU RemoteAE\nEcho ECHOSCU remoteae\nUs RECEIVER LocalAE\n"
    with Receiver(contents) as receiver:
        allowed = echo(receiver, "ECHOSCU", "RECEIVER")
        calling = echo(receiver, "INTRUDER", "RECEIVER")
        lower = echo(receiver, "echoscu", "RECEIVER")  # values are case-sensitive
        called = echo(receiver, "ECHOSCU", "ELSEWHERE")
    check(allowed[0] == 0, "an allowed calling title associates", allowed[1])
    for what, (code, text) in (("a refused calling title", calling), ("a calling title in the wrong case", lower)):
        check(code != 0 and "Association Rejected" in text and "Reason: Calling AE Title Not Recognized" in text,
              "%s gets A-ASSOCIATE-RJ reason 3" % what, text)
    check(called[0] != 0 and "Reason: Called AE Title Not Recognized" in called[1],
          "a refused called title gets A-ASSOCIATE-RJ reason 7", called[1])
    reports = receiver.reports()
    check(reports.count(REPORT % (4, "Calling party not accepted")) == 2
          and reports.count(REPORT % (4, "Called party not accepted")) == 1,
          "the receiver reports each refusal", receiver.err)


def test_unlisted_abstract_syntaxes_are_refused_as_contexts():
    contents = "Echo %s abstract\nSC %s sop\n" % (VERIFICATION, SC)
    sc, ct = image(SC, "2.25.31.1"), image(CT, "2.25.31.2")
    with Receiver(contents) as receiver:
        # -R: contexts for the files' classes only.
        code, text = run(["storescu", "-d", "-R", "127.0.0.1", str(receiver.port), sc, ct])
    check(receiver.files() == ["2.25.31.1.dcm"], "only the listed class is stored", (receiver.files(), text))
    answered = text[text.find("BEGIN A-ASSOCIATE-AC"):]
    check(re.search(r"\(Abstract Syntax Not Supported\)\n\D*Abstract Syntax: =CTImageStorage", answered) is not None
          and re.search(r"\(Accepted\)\n\D*Abstract Syntax: =SecondaryCaptureImageStorage", answered) is not None,
          "the CT context is answered with result 3, the other accepted", answered)
    check("No presentation context for: (CT)" in text, "storescu has no context for the CT image", text)


def test_transfer_reports_name_each_entry_tried():
    # echoscu proposes implicit VR little endian only.
    contents = "Explicit %s transfer\nImplicit %s transfer\n" % (EXPLICIT, IMPLICIT)
    with Receiver(contents) as receiver:
        code, text = echo(receiver)
    check(code == 0, "echo is accepted at the second transfer entry", text)
    expected = [REPORT % (3, "Testing transfer: '%s' against list #%d = '%s'" % (IMPLICIT, i, ts))
                for i, ts in enumerate((EXPLICIT, IMPLICIT))]
    got = [r for r in receiver.reports() if "Testing transfer" in r]
    check(got == expected, "one report per list entry tried, in file order", "\n".join(got))


def test_nothing_acceptable_reports_the_transfer_count():
    contents = "Explicit %s transfer\nBig 1.2.840.10008.1.2.2 transfer\nshort %s\n" % (EXPLICIT, IMPLICIT)
    with Receiver(contents) as receiver:
        code, text = echo(receiver)
    check(code != 0 and "No Acceptable Presentation Contexts" in text, "echoscu finds its context refused", text)
    check(REPORT % (4, "#Possible transfer syntaxes: 2") in receiver.reports(),
          "the two-word line does not count as a transfer entry", receiver.err)


def test_comments_only_accept_everything():
    sc = image(SC, "2.25.32.1")
    with Receiver("# nothing but comments\n#\n# Store STORESCU RemoteAE\n") as receiver:
        echoed = echo(receiver, "ANYONE", "ANYWHERE")
        stored = run(["storescu", "-aet", "WHOEVER", "-aec", "WHATEVER", "127.0.0.1", str(receiver.port), sc])
    check(echoed[0] == 0, "any titles associate", echoed[1])
    check(stored[0] == 0 and receiver.files() == ["2.25.32.1.dcm"], "any class is stored", stored[1])
    check(not [r for r in receiver.reports() if "Testing transfer" in r], "no transfer entries, no reports",
          receiver.err)


def test_long_words_refuse_their_line():
    long_uid = "1.2.840.10008.1.2." + "9" * 46  # 64 characters
    contents = "Long %s transfer\nImplicit %s transfer\n" % (long_uid, IMPLICIT)
    with Receiver(contents) as receiver:
        code, text = echo(receiver)
    got = [r for r in receiver.reports() if "Testing transfer" in r]
    check(code == 0 and got == [REPORT % (3, "Testing transfer: '%s' against list #0 = '%s'" % (IMPLICIT, IMPLICIT))],
          "the 64-character entry is not in the list", "\n".join(got) + text)


def test_last_line_without_line_feed_counts():
    with Receiver("Us RECEIVER LocalAE\nStore STORESCU RemoteAE") as receiver:
        refused = echo(receiver, "ECHOSCU", "RECEIVER")
        allowed = echo(receiver, "STORESCU", "RECEIVER")
    check(refused[0] != 0 and "Reason: Calling AE Title Not Recognized" in refused[1],
          "the last line's restriction holds", refused[1])
    check(allowed[0] == 0, "the last line's title associates", allowed[1])


def main():
    try:
        return checks.run_all([
            test_titles_are_checked_with_their_reject_reasons,
            test_unlisted_abstract_syntaxes_are_refused_as_contexts,
            test_transfer_reports_name_each_entry_tried,
            test_nothing_acceptable_reports_the_transfer_count,
            test_comments_only_accept_everything,
            test_long_words_refuse_their_line,
            test_last_line_without_line_feed_counts,
        ])
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
