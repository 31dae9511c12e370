"""Bookkeeping shared by the network test scripts: checks that report what failed, the
programs a script started (ended by their process ids when the script ends, whatever
happened), and a whole run bounded in time."""
import os
import shutil
import signal
import subprocess
import tempfile

RUN_LIMIT = 280  # seconds; ctest allows a script 300


class Script:
    def __init__(self, name):
        self.name = name
        self.checks = 0
        self.failures = []
        self.started = []

    def check(self, condition, what, detail=""):
        self.checks += 1
        if not condition:
            self.failures.append(what)
            print("FAIL: %s%s" % (what, (": %s" % (detail,)) if detail else ""))
        return condition

    def started_process(self, process):
        """Takes note of a process to end with the script; returns it."""
        self.started.append(process)
        return process

    def run(self, body, program, tools=()):
        """Runs body(work folder) within RUN_LIMIT seconds, then ends every noted process
        and removes the folder. The script's exit code: 1 also without `program` (the
        built tool); 0, skipped, when one of the peer programs `tools` is not installed."""
        if not os.access(program, os.X_OK):
            print("no tool at %s" % program)
            return 1
        for tool in tools:
            if not shutil.which(tool):
                print("%s: skipped, no %s" % (self.name, tool))
                return 0
        def too_long(*_):
            raise TimeoutError("%s ran longer than %d s" % (self.name, RUN_LIMIT))
        signal.signal(signal.SIGALRM, too_long)
        signal.alarm(RUN_LIMIT)
        work = tempfile.mkdtemp(prefix="dicomtk-%s-" % self.name.replace(" ", "-"))
        try:
            body(work)
        finally:
            signal.alarm(0)
            for p in self.started:
                if p.poll() is None:
                    p.kill()
                p.wait()
            shutil.rmtree(work, ignore_errors=True)
        print("%s: %d checks, %s" % (self.name, self.checks,
                                     "%d failed" % len(self.failures) if self.failures else "all passed"))
        return 1 if self.failures else 0


def run(args, cwd, timeout):
    """The finished process (output captured), or None when it did not end in time."""
    try:
        return subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def outputs(args, cwd, timeout):
    """(stdout, stderr, exit code) of a finished run, or None when it did not end in time."""
    p = run(args, cwd, timeout)
    return None if p is None else (p.stdout, p.stderr, p.returncode)
