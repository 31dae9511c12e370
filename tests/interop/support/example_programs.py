"""Shared by the scripts that drive the example programs (store_receiver, qr_server,
qr_client): starting an example server on a free loopback port, running a DCMTK program
with a bounded time, and collecting the checks of a script.

Kept out of tests/interop itself, where every script is a test of its own."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import loopback  # noqa: E402

TIMEOUT = 60  # seconds for any one program
DETAIL_LIMIT = 3000  # characters of a failed check's detail shown (the end of it)


class Checks:
    """Named checks; a script exits with failed() as its status."""

    def __init__(self):
        self.failures = []

    def check(self, ok, what, detail=""):
        if not ok:
            self.failures.append(what)
            detail = str(detail)[-DETAIL_LIMIT:]
            print("FAIL: %s%s" % (what, ("\n  " + detail.replace("\n", "\n  ")) if detail else ""))
        return ok

    def run_all(self, tests):
        for test in tests:
            before = len(self.failures)
            start = time.monotonic()
            try:
                test()
            except Exception as e:  # a broken case must not hide the others
                self.check(False, "%s raised %r" % (test.__name__, e))
            print("%s: %s (%.1f s)" % (test.__name__, "ok" if len(self.failures) == before else "FAILED",
                                        time.monotonic() - start))
        print("%d failure(s)" % len(self.failures))
        return 1 if self.failures else 0


class ExampleServer:
    """An example server (`program` in BIN_DIR) listening on a free loopback port: started
    with `args` before the port (and `after` behind it), stopped by its process id."""

    def __init__(self, bin_dir, program, args=(), after=()):
        self.port = loopback.free_port()
        old = loopback.listeners(self.port)
        command = [os.path.join(bin_dir, program)] + list(args) + [str(self.port)] + list(after)
        self.server = loopback.Server(command)
        if loopback.wait_listening(self.port, self.server.process, old) is None:
            out, err, code = self.server.stop()
            raise RuntimeError("%s did not start (%s):\n%s%s" % (program, code, out.decode(), err.decode()))
        self.out = self.err = ""

    def stop(self):
        """Ends the server; its standard output and error are kept in out and err."""
        out, err, _ = self.server.stop()
        self.out, self.err = out.decode("latin-1"), err.decode("latin-1")
        return self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def run(args, timeout=TIMEOUT):
    """Runs a program to its end: (exit code, standard output and error together)."""
    p = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=timeout)
    return p.returncode, p.stdout.decode("latin-1")


def write_image(path, sop_class, instance_uid, patient_id="PID9"):
    """A small image file (2 x 2, 8 bits) of any SOP class, explicit VR little endian."""
    import warnings

    from pydicom.dataset import Dataset, FileMetaDataset

    # The hostile UIDs of some tests are invalid on purpose: no warnings about them.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = sop_class
        meta.MediaStorageSOPInstanceUID = instance_uid
        meta.TransferSyntaxUID = "1.2.840.10008.1.2.1"
        ds = Dataset()
        ds.file_meta = meta
        ds.is_little_endian = True
        ds.is_implicit_VR = False
        ds.SOPClassUID = sop_class
        ds.SOPInstanceUID = instance_uid
        ds.PatientName = "DOE^JANE"
        ds.PatientID = patient_id
        ds.Modality = "OT"
        ds.StudyInstanceUID = "2.25.9.1"
        ds.SeriesInstanceUID = "2.25.9.1.1"
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.Rows = 2
        ds.Columns = 2
        ds.BitsAllocated = 8
        ds.BitsStored = 8
        ds.HighBit = 7
        ds.PixelRepresentation = 0
        ds.PixelData = b"\x01\x02\x03\x04"
        ds.save_as(path, write_like_original=False)
    return path
