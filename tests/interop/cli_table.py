#!/usr/bin/env python3
"""The built `dicom` against a table of command lines: standard output, standard error and
exit code of each. Every row ends without network traffic.

Usage: cli_table.py BIN_DIR"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import script_run  # noqa: E402

BIN_DIR = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
DICOM = os.path.abspath(os.path.join(BIN_DIR, "dicom"))
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TIMEOUT = 20

USAGE = (b"usage: dicom [-v filename ] | [-l:local_acr_nema] [-r:remote_acr_nema] "
         b"[-s<e|s|c>|e|f|m] [-1]<host &| port>\n")
FIND_USAGE = (b"Extended options (C-FIND):\n"
              b"TEST -f host port QUERYLEVEL PATID STUDYDATE SERIESNUMBER\n")
MOVE_USAGE = (b"Extended options (C-MOVE):\n"
              b"TEST -m -l:LOCALAE(dest) host port QUERYLEVEL PATID STUDYDATE SERIESNUMBER\n")
GARBLED = b"garbled command line\n"


def expect(out=b"", err=b"", code=0):
    return (out, err, code)


def too_long(name, capacity):
    return b"%s: value longer than %d characters\n" % (name.encode(), capacity)


# Relative, so that no row hinges on how a leading "/" is taken: it starts an option
# unless the argument holds another "/".
MISSING = "nonexistent/missing.dcm"

# (arguments, accepted outcomes).
ROWS = [
    ([], [expect(err=USAGE, code=2)]),
    # Option errors: the message, then the usage; the first error ends parsing.
    (["-j"], [expect(err=b"unknown option: j\n" + USAGE, code=1)]),
    (["-J", "-y", "host"], [expect(err=b"unknown option: J\n" + USAGE, code=1)]),
    (["-2"], [expect(err=b"unknown option: 2\n" + USAGE, code=1)]),
    (["-"], [expect(err=b"unknown option: \0\n" + USAGE, code=1)]),
    (["-sx"], [expect(err=b"error server option: x\n" + USAGE, code=1)]),
    (["-s"], [expect(err=b"error server option: \0\n" + USAGE, code=1)]),
    (["-e", "-sZ", "-x"], [expect(err=b"error server option: Z\n" + USAGE, code=1)]),
    (["-c:0", "-se"], [expect(err=b"-c: value is not a positive integer\n" + USAGE, code=1)]),
    # argc 3 is too short for the send-image form: -t is an unknown option.
    (["-t", "file.dcm"], [expect(err=b"unknown option: t\n" + USAGE, code=1)]),
    # Clients without a host.
    (["-e"], [expect(err=USAGE, code=2)]),
    (["-f"], [expect(out=FIND_USAGE, err=USAGE, code=2)]),
    (["/F", "-l:ME"], [expect(out=FIND_USAGE, err=USAGE, code=2)]),
    (["-m"], [expect(out=MOVE_USAGE, err=USAGE, code=2)]),
    (["-m", "-l:DEST", "-r:ARCHIVE"], [expect(out=MOVE_USAGE, err=USAGE, code=2)]),
    # Find and move clients whose port names no service: no connection is made, and the
    # failed association shows only the reject line (the reject as constructed), exit 0.
    (["-f", "127.0.0.1", "nosuchservice"], [expect(err=b"AAssociateRJ: 1, 3, 1\n", code=0)]),
    (["-m", "-l:DEST", "127.0.0.1", "nosuchservice", "STUDY", "PAT001"],
     [expect(err=b"AAssociateRJ: 1, 3, 1\n", code=0)]),
    # Five positional arguments are too many for the echo client, whichever way it was
    # chosen; an option after the first positional argument is one more positional.
    (["h", "p", "a", "b", "c"], [expect(err=GARBLED + USAGE, code=3)]),
    (["-f", "-E", "h", "p", "a", "b", "c"], [expect(err=GARBLED + USAGE, code=3)]),
    (["-m", "/e", "h", "p", "a", "b", "c"], [expect(err=GARBLED + USAGE, code=3)]),
    (["-v", "-echo", "h", "p", "a", "b", "c"], [expect(err=GARBLED + USAGE, code=3)]),
    (["h", "p", "a", "b", "-e"], [expect(err=GARBLED + USAGE, code=3)]),
    # Servers with too many positional arguments.
    (["-se", "a", "b"], [expect(err=GARBLED + USAGE, code=10000 % 256)]),
    (["-1", "-SE", "a", "b", "c"], [expect(err=GARBLED + USAGE, code=10000 % 256)]),
    (["-ss", "1", "2"], [expect(code=10000 % 256)]),
    (["-sc", "1", "2"], [expect(code=10000 % 256)]),
    (["-sc", "-1", "1", "2", "3"], [expect(code=10000 % 256)]),
    # The echo modes on a port that names no service: nothing is connected or listened
    # to. The client prints its request and the reject fields the engine holds (no reject
    # arrived); the server fails at once, and its repeat form says so and stops with 10000.
    (["-l:ME", "-r:PEER", "127.0.0.1", "nosuchservice", "a", "b"],
     [expect(out=b"A-ASSOCIATE-RQ Packet Dump\n\n"
                 b'\tCalling Application Title : "ME              "\n'
                 b'\tCalled Application Title : "PEER            "\n'
                 b'\tApplication Context : "1.2.840.10008.3.1.1.1"\n'
                 b"\tNumber of Proposed Presentation Contexts: 1\n"
                 b'\tPresentation Context 0 "1.2.840.10008.1.1"\n'
                 b'\t\tTransfer Syntax: "1.2.840.10008.1.2"\n',
             err=b"AAssociateRJ: 1, 3, 1\n", code=0)]),
    (["-se", "-1", "nosuchservice"], [expect(code=0)]),
    (["-SE", "nosuchservice"], [expect(err=b"cannot listen on port nosuchservice\n", code=10000 % 256)]),
    # A port number past 65535 is no port either (not the port its low 16 bits give).
    (["-SE", "70000"], [expect(err=b"cannot listen on port 70000\n", code=10000 % 256)]),
    (["-ss", "70000"], [expect(err=b"cannot listen on port 70000\n", code=10000 % 256)]),
    (["-sc", "-1", "70000"], [expect(err=b"cannot listen on port 70000\n", code=10000 % 256)]),
    # Fault injection: a setting not understood is an option error, for a server and for
    # the gateway alike; good settings leave a port that cannot be listened on as it was.
    (["-n:colour=red", "-se"], [expect(err=b"-n: setting not understood: colour=red\n" + USAGE, code=1)]),
    (["-n:status=0xB00000", "-sc", "4000"],
     [expect(err=b"-n: setting not understood: status=0xB00000\n" + USAGE, code=1)]),
    (["-n:slow=0", "-fe", "4000", "127.0.0.1", "104"],
     [expect(err=b"-n: setting not understood: slow=0\n" + USAGE, code=1)]),
    (["-n:status=0xB000", "-ss", "70000"], [expect(err=b"cannot listen on port 70000\n", code=10000 % 256)]),
    (["-n:delay=5,every=2", "-fe", "no-such-service", "127.0.0.1", "104"],
     [expect(out=b"failed to listen\n", code=1)]),
    # File view.
    (["-v"], [expect(code=0)]),
    # "/" still starts an option, but a Linux path with a second "/" is positional.
    (["/v", "/j.dcm"], [expect(err=b"unknown option: j\n" + USAGE, code=1)]),
    (["-v", "/nonexistent/x.dcm"], [expect(err=b"Error loading filename: /nonexistent/x.dcm\n", code=0)]),
    (["-v", MISSING, MISSING + "2"],
     [expect(err=b"Error loading filename: %s\nError loading filename: %s2\n"
             % (MISSING.encode(), MISSING.encode()), code=0)]),
    # Settings longer than their capacity.
    (["-l:" + "A" * 20, "h"], [expect(err=too_long("-l", 19) + USAGE, code=1)]),
    (["-R:" + "A" * 20, "h"], [expect(err=too_long("-R", 19) + USAGE, code=1)]),
    (["-d:" + "d" * 128, "h"], [expect(err=too_long("-d", 127) + USAGE, code=1)]),
    (["-p:" + "p" * 64, "h"], [expect(err=too_long("-p", 63) + USAGE, code=1)]),
    (["-se", "-1", "9" * 20], [expect(err=too_long("port", 19) + USAGE, code=1)]),
    (["-fe", "9" * 20, "127.0.0.1", "104"], [expect(err=too_long("listen port", 19), code=1)]),
    (["-fe", "4000", "h" * 64, "104"], [expect(err=too_long("host", 63), code=1)]),
    (["-fe", "4000", "127.0.0.1", "9" * 64], [expect(err=too_long("remote port", 63), code=1)]),
    # A gateway that cannot listen says so and ends; with only a host, there is no remote
    # port, and the gateway form still holds.
    (["-fe", "no-such-service", "127.0.0.1", "104"], [expect(out=b"failed to listen\n", code=1)]),
    (["-FB", "no-such-service", "127.0.0.1"], [expect(out=b"failed to listen\n", code=1)]),
    # Send-image of a file that does not load: no connection is made; exit code 1.
    (["-t", MISSING, "127.0.0.1", "9"], [expect(err=b"failed to load %s\n" % MISSING.encode(), code=1)]),
    (["-T", MISSING, "127.0.0.1"], [expect(err=b"failed to load %s\n" % MISSING.encode(), code=1)]),
    # Without a port there is nothing to connect to. The file argument of the send-image
    # form is never taken for an option, so an absolute name is fine here.
    (["-t", os.path.join(SOURCE_DIR, "data", "sample.dcm"), "127.0.0.1"],
     [expect(err=b"failed to connect\n", code=1)]),
]


def run(args, cwd, program=DICOM):
    return script_run.outputs([program] + args, cwd, TIMEOUT)


def check_table(cwd):
    failures = 0
    for args, accepted in ROWS:
        got = run(args, cwd)
        if got in accepted:
            continue
        failures += 1
        print("FAIL: dicom %s" % " ".join(a if len(a) < 40 else a[:37] + "..." for a in args))
        if got is None:
            print("  did not end within %d s" % TIMEOUT)
            continue
        print("  got      out=%r err=%r code=%d" % got)
        for e in accepted:
            print("  expected out=%r err=%r code=%d" % e)
    print("%d of %d command lines as expected" % (len(ROWS) - failures, len(ROWS)))
    return failures


def check_dictionary_search(work):
    """Started from a folder without dd.txt, the tool finds the dictionary beside itself
    or in an install's data folder, and shows the same names either way."""
    sample = os.path.join(SOURCE_DIR, "data", "sample.dcm")
    if not os.path.exists(sample):
        print("dictionary search: skipped (no sample)")
        return 0
    empty = os.path.join(work, "empty")
    os.makedirs(empty)
    shutil.copy(sample, os.path.join(empty, "sample.dcm"))
    view = run(["-v", "sample.dcm"], empty)
    if view is None or view[2] != 0 or not view[0]:
        print("FAIL: dicom -v sample.dcm: %r" % (view,))
        return 1
    installed = os.path.join(work, "prefix")
    os.makedirs(os.path.join(installed, "bin"))
    os.makedirs(os.path.join(installed, "share", "dicomtk"))
    shutil.copy(DICOM, os.path.join(installed, "bin", "dicom"))
    shutil.copy(os.path.join(SOURCE_DIR, "data", "dd.txt"), os.path.join(installed, "share", "dicomtk"))
    bare = os.path.join(work, "bare")
    os.makedirs(bare)
    shutil.copy(DICOM, os.path.join(bare, "dicom"))
    from_install = run(["-v", "sample.dcm"], empty, os.path.join(installed, "bin", "dicom"))
    without = run(["-v", "sample.dcm"], empty, os.path.join(bare, "dicom"))
    failures = 0
    if from_install != view:
        failures += 1
        print("FAIL: the installed tool's view differs from the built tool's")
    if without == view:
        failures += 1
        print("FAIL: the view without any dictionary shows the same names")
    print("dictionary search: %s" % ("ok" if not failures else "failed"))
    return failures


def main():
    if not os.access(DICOM, os.X_OK):
        print("no tool at %s" % DICOM)
        return 1
    work = tempfile.mkdtemp(prefix="dicomtk-cli-")
    try:
        failures = check_table(work)
        failures += check_dictionary_search(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
