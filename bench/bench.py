#!/usr/bin/python3
"""The tool against DCMTK, case by case, in one run (`make bench`).

Each case is one line of CASES: our command and DCMTK's counterpart, as templates whose
{placeholders} name a program, a server of SERVERS (its port) or a file set of FILE_SETS
(its file names). For each case the servers it names are started fresh on free ports of
127.0.0.1; each side runs once to warm up (and has its output checked), then the two
sides alternate for the pairs, each run checked for success. Everything runs pinned to
the same cores. Every program is started by bench-runner, which times it from start to
exit and reads its peak memory (and a server's, when it is stopped). The figures are
medians over the pairs; the ratio is the median of the pairs' ratios, ours / DCMTK's
(below 1: ours is faster).

The results go to results.md (a table) and results.png (the ratios as bars).

Usage: bench/bench.py --bin BUILD/bin --helpers BUILD/helpers [--pairs N] [--quick]
                      [--cores LIST] [--only REGEX] [--out FOLDER]"""
import argparse
import datetime
import os
import platform
import re
import shlex
import shutil
import statistics
import string
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

sys.dont_write_bytecode = True
import support  # noqa: E402
from support import loopback  # noqa: E402

RUN_TIMEOUT = 600  # seconds a run (all its programs) may take
# A case runs its pairs (at least the number asked for) until it has measured this long,
# up to PAIRS_CAP times that number: quick cases get more pairs against the noise.
CASE_SECONDS = 5
PAIRS_CAP = 5
SETTLE_TIMEOUT = 10  # seconds a server has to finish its last association before the next run
DEFAULT_CORE_COUNT = 4  # cores the bench is pinned to unless --cores names them
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def size_text(n):
    return "%g GB" % (n / 1e9) if n >= 1e9 else "%g MB" % (n / 1e6)


def binary_size_text(n):
    return "%g GiB" % (n / (1 << 30)) if n >= 1 << 30 else "%g MiB" % (n / (1 << 20))


@dataclass
class FileSet:
    """Files a case names by {placeholder}: built before the first case that names them and
    removed after the last. `write(path, n)` returns (arguments, bytes they carry, least
    lines `dicom -v` prints for them)."""
    label: object  # n -> what the set is, for the table
    write: object
    full: int  # n in the full run
    quick: int  # n in the quick run


def write_large(path, n):
    support.write_large_image(path, n)
    return [os.path.basename(path)], os.path.getsize(path), 10


def write_small(path, n):
    names = support.write_small_images(path, n)
    return names, sum(os.path.getsize(os.path.join(os.path.dirname(path), name)) for name in names), n


def write_elements(path, n):
    support.write_element_file(path, n)
    return [os.path.basename(path)], os.path.getsize(path), n


def no_file(path, n):
    """The loopback ceiling sends `n` bytes of nothing in particular."""
    return [str(n)], n, 0


FILE_SETS = {
    "big": FileSet(lambda n: "one %s image" % size_text(n), write_large, 100_000_000, 10_000_000),
    "huge": FileSet(lambda n: "one %s image" % size_text(n), write_large, 1_000_000_000, 20_000_000),
    "small": FileSet(lambda n: "%d images of 4 KB" % n, write_small, 500, 20),
    "batch": FileSet(lambda n: "%d images of 4 KB" % n, write_small, 100, 10),
    "elements6k": FileSet(lambda n: "%s elements" % format(n, ","), write_elements, 6_000, 600),
    "elements60k": FileSet(lambda n: "%s elements" % format(n, ","), write_elements, 60_000, 6_000),
    "elements600k": FileSet(lambda n: "%s elements" % format(n, ","), write_elements, 600_000, 60_000),
    "gib": FileSet(lambda n: "%s in 1 MiB writes" % binary_size_text(n), no_file, 1 << 30, 64 << 20),
}


@dataclass
class ServerKind:
    command: str  # {port} is its own
    title: str


SERVERS = {
    "storescp": ServerKind("storescp {port}", "storescp"),
    "storescp_ignore": ServerKind("storescp --ignore {port}", "storescp --ignore"),
    "storescp_fork": ServerKind("storescp --fork --ignore {port}", "storescp --fork --ignore"),
    "storescp_128k": ServerKind("storescp --ignore --max-pdu 131072 {port}", "storescp --ignore --max-pdu 131072"),
    "dicom_se": ServerKind("{dicom} -se {port}", "dicom -se"),
    "dicom_sc": ServerKind("{dicom} -sc {port}", "dicom -sc"),
    "dicom_sc_128k": ServerKind("{dicom} -u:131072 -sc {port}", "dicom -u:131072 -sc"),
    "gateway": ServerKind("{dicom} -fe {port} 127.0.0.1 {storescp_ignore} 0",
                          "dicom -fe (trace 0) → storescp --ignore"),
    "gateway_16k": ServerKind("{dicom} -u:16384 -fe {port} 127.0.0.1 {storescp_ignore} 0",
                              "dicom -u:16384 -fe (trace 0) → storescp --ignore"),
    "sink": ServerKind("{loopback} receive {port}", "bench-loopback receive"),
}


@dataclass
class Group:
    title: str
    moves_data: bool  # a transfer: its rate is shown against the loopback ceiling
    quiet: bool = False  # output too large to keep: timed runs write to /dev/null


GROUPS = {
    "loopback": Group("loopback ceiling", True),
    "view": Group("view a file", False, quiet=True),
    "echo": Group("C-ECHO", False),
    "receive": Group("receive (storescu sends)", True),
    "send": Group("send into storescp", True),
    "gateway": Group("gateway vs direct", True),
    "parallel": Group("parallel senders", True),
}


@dataclass
class Case:
    group: str
    label: str  # {file set} placeholders name the set's label
    ours: str
    theirs: str = ""  # DCMTK's counterpart; empty for a reference row of one command
    copies: int = 1  # programs of each side started at once
    probe: str = ""  # an option of ours the case needs: skipped while the tool lacks it
    note: str = ""


# storescu proposes implicit VR little endian only, as the files are, so that no side
# converts; -v prints the responses that show each image stored.
STORESCU = "storescu -v -xi 127.0.0.1"

CASES = [
    Case("loopback", "{gib}", "{loopback} send {sink} {gib}"),
    Case("view", "{big}", "{dicom} -v {big}", "dcmdump {big}"),
    Case("view", "{big}", "{dicom} -v {big}", "dcmdump -M {big}"),
    Case("view", "{huge}", "{dicom} -v {huge}", "dcmdump {huge}"),
    Case("view", "{huge}", "{dicom} -v {huge}", "dcmdump -M {huge}"),
    Case("view", "{elements6k}", "{dicom} -v {elements6k}", "dcmdump {elements6k}"),
    Case("view", "{elements6k}", "{dicom} -v {elements6k}", "dcmdump -M {elements6k}"),
    Case("view", "{elements60k}", "{dicom} -v {elements60k}", "dcmdump {elements60k}"),
    Case("view", "{elements60k}", "{dicom} -v {elements60k}", "dcmdump -M {elements60k}"),
    Case("view", "{elements600k}", "{dicom} -v {elements600k}", "dcmdump {elements600k}"),
    Case("view", "{elements600k}", "{dicom} -v {elements600k}", "dcmdump -M {elements600k}"),
    Case("echo", "to storescp", "{dicom} 127.0.0.1 {storescp}", "echoscu 127.0.0.1 {storescp}"),
    Case("echo", "to dicom -se", "{dicom} 127.0.0.1 {dicom_se}", "echoscu 127.0.0.1 {dicom_se}"),
    Case("receive", "{big}", STORESCU + " {dicom_sc} {big}", STORESCU + " {storescp_ignore} {big}"),
    Case("receive", "{small}", STORESCU + " {dicom_sc} {small}", STORESCU + " {storescp_ignore} {small}"),
    Case("send", "{big}", "{dicom} -t {big} 127.0.0.1 {storescp_ignore}", STORESCU + " {storescp_ignore} {big}"),
    Case("send", "{big}", "{dicom} -t {big} 127.0.0.1 {storescp_ignore}",
         "storescu -v -xi --max-send-pdu 4096 127.0.0.1 {storescp_ignore} {big}"),
    # Both sides send PDUs as large as the receiver takes (storescu does so by default;
    # its --max-send-pdu says it here).
    Case("send", "{big}, 16 KB PDUs", "{dicom} -u:16384 -t {big} 127.0.0.1 {storescp_ignore}",
         "storescu -v -xi --max-send-pdu 16384 127.0.0.1 {storescp_ignore} {big}"),
    Case("send", "{big}, 128 KB PDUs", "{dicom} -u:131072 -t {big} 127.0.0.1 {storescp_128k}",
         "storescu -v -xi --max-send-pdu 131072 127.0.0.1 {storescp_128k} {big}"),
    # Both ends ours: the share of the loopback ceiling a transfer reaches.
    Case("send", "{big}, into dicom -sc", "{dicom} -t {big} 127.0.0.1 {dicom_sc}", STORESCU + " {storescp_ignore} {big}"),
    Case("send", "{big}, into dicom -sc, 128 KB PDUs", "{dicom} -u:131072 -t {big} 127.0.0.1 {dicom_sc_128k}",
         "storescu -v -xi --max-send-pdu 131072 127.0.0.1 {storescp_128k} {big}"),
    Case("gateway", "{big}", STORESCU + " {gateway} {big}", STORESCU + " {storescp_ignore} {big}"),
    Case("gateway", "{small}", STORESCU + " {gateway} {small}", STORESCU + " {storescp_ignore} {small}"),
    # The gateway's fragments of 4096 bytes by default make its receiver read four times
    # as often as a direct transfer's; with -u its fragments follow the receiver's maximum.
    Case("gateway", "{big}, 16 KB PDUs", STORESCU + " {gateway_16k} {big}", STORESCU + " {storescp_ignore} {big}"),
    Case("gateway", "{small}, 16 KB PDUs", STORESCU + " {gateway_16k} {small}",
         STORESCU + " {storescp_ignore} {small}"),
] + [
    Case("parallel", "%d sender%s, each {batch}" % (n, "s" * (n > 1)), STORESCU + " {dicom_sc} {batch}", STORESCU + " {%s} {batch}" % theirs,
         copies=n)
    for n in (1, 4, 16) for theirs in ("storescp_ignore", "storescp_fork")
]

# Tokens left out of a side's title in the table: the same in every command of that program.
TITLE_NOISE = {"storescu": {"-v", "-xi", "127.0.0.1"}, "dicom": {"127.0.0.1"}, "echoscu": {"127.0.0.1"}}


class CaseFailed(Exception):
    pass


def fields_of(text):
    return [name for _, name, _, _ in string.Formatter().parse(text) if name]


def tail(path, limit=1500):
    try:
        with open(path, "rb") as f:
            return f.read()[-limit:].decode("latin-1")
    except OSError:
        return ""


def alive(pid):
    """Whether the process still runs (the runner reaps its servers only when stopping them)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


class Watched:
    """A server process as loopback.wait_listening watches it."""

    def __init__(self, pid):
        self.pid = pid

    def poll(self):
        return None if alive(self.pid) else 1


class Runner:
    """bench-runner: starts, times and measures every program (see runner.cpp)."""

    def __init__(self, path, cwd):
        self.process = subprocess.Popen([path], cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def ask(self, fields):
        self.process.stdin.write(b"".join(os.fsencode(str(f)) + b"\0" for f in fields))
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit("bench-runner ended")
        return [int(word) for word in line.split()]

    def run(self, commands, timeout=RUN_TIMEOUT):
        """Runs (output file, argv) pairs at once: (timed out, wall seconds, [(status, peak KiB)])."""
        fields = ["run", int(timeout * 1000), len(commands)]
        for out, argv in commands:
            fields += [out, len(argv)] + argv
        answer = self.ask(fields)
        return bool(answer[0]), answer[1] / 1e9, list(zip(answer[2::2], answer[3::2]))

    def spawn(self, out, argv):
        return self.ask(["spawn", out, len(argv)] + argv)[0]

    def stop(self, pid):
        """(status, peak KiB) of a server."""
        status, peak = self.ask(["stop", pid])
        return status, peak

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def check(argv, code, output, expected_lines, expected_images):
    """What is wrong with one run of a program, or None. `output` is None when it was not
    kept; then only the exit code counts."""
    program = os.path.basename(argv[0])
    options = set(argv[1:])
    if program == "dicom":
        # The tool's base exit codes: 0 after viewing, 1 after an echo or a send.
        want = 0 if "-v" in options else 1
    else:
        want = 0
    if code != want:
        return "exit %d (expected %d)" % (code, want)
    if output is None:
        return None
    if program == "storescu":
        stored = output.count(b"Received Store Response (Success)")
        if stored != expected_images:
            return "%d of %d images stored" % (stored, expected_images)
    elif program == "dcmdump":
        if re.search(rb"^[EW]: ", output, re.M):
            return "dcmdump complained"
    elif program == "dicom" and "-v" in options:
        if output.count(b"\n") < expected_lines:
            return "%d lines printed, at least %d expected" % (output.count(b"\n"), expected_lines)
    elif program == "dicom" and "-t" in options or program == "bench-loopback":
        # A failed send prints a line; a good one prints nothing.
        if output:
            return "printed %r" % output[:200]
    return None


@dataclass
class Side:
    """One side of a case, expanded: its argv, the servers it talks to, what it moves."""
    template: str
    title: str = ""
    program_title: str = ""  # the program and its options
    argv: list = field(default_factory=list)
    servers: list = field(default_factory=list)
    bytes: int = 0
    lines: int = 0
    images: int = 0
    walls: list = field(default_factory=list)
    peak_kib: int = 0
    server_peak_kib: int = 0


@dataclass
class Result:
    case: Case
    label: str
    ours: Side = None
    theirs: Side = None
    pairs: int = 0
    load: float = 0.0
    skipped: str = ""
    failed: str = ""
    ratio: float = None
    ratios: list = field(default_factory=list)


class Bench:
    def __init__(self, programs, runner, work, pairs, quick):
        self.programs, self.runner, self.work, self.pairs, self.quick = programs, runner, work, pairs, quick
        self.files = {}  # file set name -> (args, bytes, lines)
        self.probes = {}
        self.servers = {}  # running: name -> (pid, port)

    # --- files ---
    def file_set(self, name):
        if name not in self.files:
            spec = FILE_SETS[name]
            n = spec.quick if self.quick else spec.full
            self.files[name] = spec.write(os.path.join(self.work, name), n)
        return self.files[name]

    def remove_file_set(self, name):
        if name not in self.files:
            return
        for arg in self.files.pop(name)[0]:
            path = os.path.join(self.work, arg)
            if os.path.isfile(path):
                os.remove(path)
        folder = os.path.join(self.work, name)
        if os.path.isdir(folder):
            shutil.rmtree(folder)

    # --- servers ---
    def start_server(self, name):
        if name in self.servers:
            return self.servers[name][1]
        kind = SERVERS[name]
        port = loopback.free_port()
        values = {"port": str(port)}
        for ref in fields_of(kind.command):
            if ref in SERVERS:
                values[ref] = str(self.start_server(ref))
            elif ref in self.programs:
                values[ref] = self.programs[ref]
        argv = [token.format(**values) for token in shlex.split(kind.command)]
        log = os.path.join(self.work, "server-%s.log" % name)
        pid = self.runner.spawn(log, argv)
        if pid <= 0 or loopback.wait_listening(port, Watched(pid)) is None:
            if pid > 0:
                self.runner.stop(pid)
            raise CaseFailed("%s did not start listening: %s" % (kind.title, tail(log)))
        self.servers[name] = (pid, port)
        return port

    def stop_servers(self):
        """Stops every running server; their peaks in KiB by name."""
        peaks = {}
        for name, (pid, _) in list(self.servers.items()):
            peaks[name] = self.runner.stop(pid)[1]
            del self.servers[name]
        return peaks

    def ready(self):
        """Waits until every server listens and has finished with its last connection."""
        for name, (pid, port) in self.servers.items():
            if not alive(pid):
                raise CaseFailed("%s has ended: %s" % (SERVERS[name].title,
                                                      tail(os.path.join(self.work, "server-%s.log" % name))))
            if loopback.wait_listening(port, Watched(pid)) is None:
                raise CaseFailed("%s stopped listening" % SERVERS[name].title)
        ports = {port for _, port in self.servers.values()}
        deadline = time.monotonic() + SETTLE_TIMEOUT
        while ports and support.busy_connections(ports) and time.monotonic() < deadline:
            time.sleep(0.001)

    # --- probes ---
    def has_option(self, option):
        """Whether the tool takes `option`: beside -v with no file it then prints nothing."""
        if option not in self.probes:
            out = os.path.join(self.work, "probe.txt")
            _, _, [(code, _)] = self.runner.run([(out, [self.programs["dicom"], option, "-v"])], timeout=30)
            with open(out, "rb") as f:
                self.probes[option] = code == 0 and not f.read()
        return self.probes[option]

    # --- one case ---
    def expand(self, template, copies):
        side = Side(template)
        values, title, servers = {}, [], []
        for token in shlex.split(template):
            names = fields_of(token)
            if names and names[0] in FILE_SETS and token == "{%s}" % names[0]:
                args, size, lines = self.file_set(names[0])
                side.argv += args
                side.bytes += size * copies
                side.lines += lines
                side.images += len(args) if os.path.basename(side.argv[0]) == "storescu" else 0
                continue
            for name in names:
                if name in SERVERS:
                    values[name] = str(self.start_server(name))
                    servers.append(name)
                elif name in self.programs:
                    values[name] = self.programs[name]
                else:
                    raise SystemExit("unknown placeholder {%s} in %s" % (name, template))
            side.argv.append(token.format(**values))
            noise = TITLE_NOISE.get(os.path.basename(side.argv[0]), ())
            if not (names and names[0] in SERVERS) and token not in noise:
                title.append(os.path.basename(side.argv[-1]) if len(side.argv) == 1 else side.argv[-1])
        side.servers = servers
        side.program_title = " ".join(title)
        side.title = side.program_title + "".join(" → " + SERVERS[s].title for s in servers)
        if copies > 1:
            side.title = "%d × %s" % (copies, side.title)
        return side

    def run_side(self, side, copies, tag, keep_output):
        """One run of a side (all its copies at once): its wall time; raises CaseFailed."""
        self.ready()
        outs = [os.path.join(self.work, "out-%s-%d.txt" % (tag, k)) if keep_output else "-" for k in range(copies)]
        timed_out, wall, statuses = self.runner.run([(out, side.argv) for out in outs])
        if timed_out:
            raise CaseFailed("%s took longer than %d s" % (side.title, RUN_TIMEOUT))
        for out, (code, peak) in zip(outs, statuses):
            output = None
            if keep_output:
                with open(out, "rb") as f:
                    output = f.read()
            problem = check(side.argv, code, output, side.lines, side.images)
            if problem:
                raise CaseFailed("%s: %s\n%s" % (side.title, problem, (output or b"")[-1500:].decode("latin-1")))
            side.peak_kib = max(side.peak_kib, peak)
        return wall

    def more_pairs(self, done, sides):
        if self.quick:
            return done < 1
        if done < self.pairs:
            return True
        return done < self.pairs * PAIRS_CAP and sum(sum(side.walls) for side in sides) < CASE_SECONDS

    def run_case(self, case):
        label = case.label.format(**{name: FILE_SETS[name].label(FILE_SETS[name].quick if self.quick
                                                                 else FILE_SETS[name].full)
                                     for name in fields_of(case.label)})
        result = Result(case, label, load=os.getloadavg()[0])
        if case.probe and not self.has_option(case.probe):
            result.skipped = "the tool has no %s option yet" % case.probe.split(":")[0]
            return result
        try:
            sides = [self.expand(case.ours, case.copies)]
            if case.theirs:
                sides.append(self.expand(case.theirs, case.copies))
            result.ours = sides[0]
            result.theirs = sides[1] if len(sides) > 1 else None
            quiet = GROUPS[case.group].quiet
            # The warm-up runs also check what each side printed.
            for k, side in enumerate(sides):
                self.run_side(side, case.copies, "warm%d" % k, True)
                side.peak_kib = 0
            while self.more_pairs(result.pairs, sides):
                for k, side in enumerate(sides):
                    side.walls.append(self.run_side(side, case.copies, "run%d" % k, not quiet))
                result.pairs += 1
            peaks = self.stop_servers()
            for side in sides:
                side.server_peak_kib = max((peaks.get(s, 0) for s in side.servers), default=0)
            if result.theirs:
                result.ratios = [a / b for a, b in zip(result.ours.walls, result.theirs.walls)]
                result.ratio = statistics.median(result.ratios)
        except CaseFailed as failure:
            result.failed = str(failure)
        finally:
            self.stop_servers()
        return result


# --- reporting ---

def ms_text(seconds):
    ms = seconds * 1000
    return "%.2f" % ms if ms < 10 else "%.1f" % ms if ms < 1000 else "%.0f" % ms


def peak_text(side):
    text = "%.1f" % (side.peak_kib * 1024 / 1e6)
    if side.servers:
        text += " / %.1f" % (side.server_peak_kib * 1024 / 1e6)
    return text


def rate_text(result, side, ceiling):
    if not GROUPS[result.case.group].moves_data or not side.walls:
        return ""
    rate = side.bytes / statistics.median(side.walls) / 1e6
    if ceiling and result.case.group != "loopback":
        share = 100 * rate / ceiling
        return ("%.0f (%.0f%%)" if share >= 10 else "%.0f (%.1f%%)") % (rate, share)
    return "%.0f" % rate


def ceiling_rate(results):
    for r in results:
        if r.case.group == "loopback" and r.ours and r.ours.walls:
            return r.ours.bytes / statistics.median(r.ours.walls) / 1e6
    return None


HEADER = ("| # | group | case | ours | DCMTK | pairs | ours ms | DCMTK ms | ratio | ratio range | ours MB/s | "
          "DCMTK MB/s | ours peak MB | DCMTK peak MB | load |")


def row(number, r, ceiling, quick):
    group = GROUPS[r.case.group].title
    if r.skipped or r.failed or not r.ours or not r.ours.walls:
        why = r.skipped or ("failed (see below)" if r.failed else "not run")
        return "| %d | %s | %s | %s |" % (number, group, r.label, why) + " |" * 10 + " %.1f |" % r.load
    ours, theirs = r.ours, r.theirs
    cells = [str(number), group, r.label + (" (%s)" % r.case.note if r.case.note and not quick else ""), ours.title,
             theirs.title if theirs else "", str(r.pairs), ms_text(statistics.median(ours.walls)),
             ms_text(statistics.median(theirs.walls)) if theirs else "",
             "**%.2f**" % r.ratio if r.ratio is not None else "",
             "%.2f–%.2f" % (min(r.ratios), max(r.ratios)) if r.ratios else "", rate_text(r, ours, ceiling),
             rate_text(r, theirs, ceiling) if theirs else "", peak_text(ours), peak_text(theirs) if theirs else "",
             "%.1f" % r.load]
    return "| " + " | ".join(cells) + " |"


def console_line(number, r, ceiling):
    if r.skipped or r.failed:
        return "%2d %-8s %-34s %s" % (number, r.case.group, r.label, r.skipped or "FAILED: " + r.failed)
    text = "%2d %-8s %-34s ours %9s ms" % (number, r.case.group, r.label, ms_text(statistics.median(r.ours.walls)))
    if r.theirs:
        text += "  DCMTK %9s ms  ratio %.2f" % (ms_text(statistics.median(r.theirs.walls)), r.ratio)
    rate = rate_text(r, r.ours, ceiling)
    return text + ("  %s MB/s" % rate if rate else "") + "  peak %s MB" % peak_text(r.ours)


def version_of(args):
    try:
        p = subprocess.run(args, capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    return (p.stdout or p.stderr).decode(errors="replace").strip().splitlines()[0] if (p.stdout or p.stderr) else "?"


def write_markdown(path, results, info):
    ceiling = ceiling_rate(results)
    lines = ["# Benchmark: the `dicom` tool against DCMTK", "",
             "Made by `make bench%s` on %s, in %.1f minutes." % (info["make_args"], info["date"], info["minutes"]), "",
             "- machine: %d cores (%s); the bench, its servers and clients pinned to cores %s" %
             (os.cpu_count(), platform.machine(), info["cores"]),
             "- load average (1, 5, 15 min): %s at the start, %s at the end; the *load* column is the 1-minute "
             "figure when the case began" % (info["load_start"], info["load_end"]),
             "- tool: %s (Release, `%s`); DCMTK: %s; kernel %s" % (info["commit"], info["build"], info["dcmtk"],
                                                                   platform.release()),
             ]
    busiest = max([r.load for r in results] + [0.0])
    if busiest > os.cpu_count() / 2:
        lines.append("- the machine was busy with other work during the run (1-minute load up to %.1f on %d cores): "
                     "expect wide ranges; a quiet machine gives steadier figures" % (busiest, os.cpu_count()))
    lines += ["", HEADER, "|" + "---|" * HEADER.count(" |")]
    lines += [row(k + 1, r, ceiling, info["quick"]) for k, r in enumerate(results)]
    lines += ["", "How to read it:", "",
              "- *ours ms*, *DCMTK ms*: median wall time of the whole process (of all of them at once for parallel "
              "senders), start to exit, over the pairs; *ratio*: median over the pairs of ours / DCMTK's, below 1 "
              "ours is faster; *ratio range*: the lowest and highest pair. Each case: one warm-up run of each side "
              "(output checked), then the sides alternate for *pairs* pairs (at least %d; more, up to %d, until "
              "the case has run %d s), every run checked for success." % (info["pairs"], info["pairs"] * PAIRS_CAP,
                                                                       CASE_SECONDS),
              "- *MB/s*: bytes of the files moved (10^6 a MB) over the median time; in brackets the share of the "
              "loopback ceiling (%s)." % ("%.0f MB/s, row 1" % ceiling if ceiling else "not measured in this run"),
              "- *peak MB*: the largest resident size of the client (of any one copy), then after the slash that of "
              "the server the client talks to (the gateway's for the gateway; storescp there also serves the "
              "direct runs), over the case's runs. A program started by the runner begins at %.1f MB "
              "(`true` measured the same way)." % info["floor_mb"],
              "- Every server listens on a free port and is reached at 127.0.0.1 (in a network namespace with "
              "only loopback up when run as root); the servers are started fresh for each case and stopped after "
              "it. DCMTK's programs run with `TCP_NODELAY=1` (built as Debian ships them they otherwise wait for "
              "delayed acknowledgements); storescu proposes implicit VR little endian only, as the files are, so "
              "no side converts. `dicom -sc` keeps nothing it receives, so it is set against `storescp --ignore`.",
              "- The images are Secondary Capture files in implicit VR little endian: the large ones 16-bit with "
              "10,000 columns, the small ones 64 × 64 at 8 bits. The element files hold their elements in the "
              "items of one sequence (%d an item), in explicit VR little endian. They are made in a temporary "
              "folder before the first case that needs them and removed after the last." % support.PER_ITEM,
              ]
    notes = [(k + 1, r) for k, r in enumerate(results) if r.skipped or r.failed]
    if notes:
        lines += ["", "Not measured:", ""]
        lines += ["- row %d (%s, %s): %s" % (k, r.case.group, r.label, r.skipped or "failed: " +
                                            " ".join(r.failed.split())[:600]) for k, r in notes]
    lines += ["", "Commands (`{name}`: a server's port, or a file set's names; servers below):", ""]
    for k, r in enumerate(results):
        lines.append("%d. ours `%s`%s%s" % (k + 1, r.case.ours, "; DCMTK `%s`" % r.case.theirs if r.case.theirs else "",
                                            "; %d at once" % r.case.copies if r.case.copies > 1 else ""))
    lines += [""] + ["- `%s`: `%s`" % (name, kind.command) for name, kind in SERVERS.items()]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def short_titles(r):
    """What differs between the sides: the programs, or the servers where both run the same."""
    if r.ours.program_title == r.theirs.program_title:
        return tuple(" → ".join(SERVERS[s].title for s in side.servers) for side in (r.ours, r.theirs))
    return r.ours.program_title, r.theirs.program_title


def draw_chart(path, results, info):
    """The ratios as bars around the 1.0 line; a note instead when matplotlib is missing."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "not drawn: python3-matplotlib is not installed"
    shown = [(k + 1, r) for k, r in enumerate(results) if r.ratio is not None]
    if not shown:
        return "not drawn: no ratios"
    labels = ["%d %s: %s, %s vs %s" % ((k, r.case.group, r.label) + short_titles(r)) for k, r in shown]
    ratios = [r.ratio for _, r in shown]
    fig, ax = plt.subplots(figsize=(12, 0.32 * len(shown) + 1.6))
    y = list(range(len(shown)))[::-1]
    ax.barh(y, ratios, color=["#2a9d8f" if v < 1 else "#e76f51" for v in ratios])
    ax.axvline(1.0, color="black", linewidth=1)
    ax.set_xscale("log")
    ticks = [t for t in (0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20) if min(ratios) / 2 <= t <= max(ratios) * 2]
    ax.set_xticks(ticks)
    ax.set_xticklabels(["%g" % t for t in ticks])
    ax.minorticks_off()
    ax.set_yticks(y)
    ax.set_yticklabels(labels, fontsize=7)
    for yy, v in zip(y, ratios):
        ax.text(v, yy, " %.2f" % v, va="center", fontsize=7)
    ax.set_xlabel("median wall-time ratio, ours / DCMTK's (log scale; below 1: ours is faster)")
    ax.set_title("dicom vs DCMTK, %s; %d cores, pinned to %s; load %s" % (info["date"], os.cpu_count(),
                                                                           info["cores"], info["load_start"]),
                 fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return ""


def parse_cores(text):
    cores = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cores.update(range(int(low), int(high or low) + 1))
    return cores


def cores_text(cores):
    """0,1,2,5 -> "0-2,5", as taskset writes them."""
    ranges, cores = [], sorted(cores)
    start = prev = cores[0]
    for c in cores[1:] + [None]:
        if c is not None and c == prev + 1:
            prev = c
            continue
        ranges.append("%d" % start if start == prev else "%d-%d" % (start, prev))
        if c is not None:
            start = prev = c
    return ",".join(ranges)


def main():
    parser = argparse.ArgumentParser(description="the tool against DCMTK")
    parser.add_argument("--bin", default="build-bench/bin", help="folder of the dicom tool")
    parser.add_argument("--helpers", default="build-bench/helpers", help="folder of bench-runner and bench-loopback")
    parser.add_argument("--pairs", type=int, default=9)
    parser.add_argument("--quick", action="store_true", help="one pair, small files: a smoke test")
    parser.add_argument("--cores", default="", help="cores to pin to, as taskset -c takes them")
    parser.add_argument("--only", default="", help="only the cases whose group and label match this")
    parser.add_argument("--out", default=HERE, help="folder for results.md and results.png")
    args = parser.parse_args()

    programs = {"dicom": os.path.abspath(os.path.join(args.bin, "dicom")),
                "loopback": os.path.abspath(os.path.join(args.helpers, "bench-loopback"))}
    runner_path = os.path.abspath(os.path.join(args.helpers, "bench-runner"))
    for path in list(programs.values()) + [runner_path]:
        if not os.access(path, os.X_OK):
            print("missing %s (make bench builds it)" % path)
            return 2
    for program in ("storescp", "storescu", "echoscu", "dcmdump"):
        if not shutil.which(program):
            print("missing %s (Debian's dcmtk)" % program)
            return 2

    allowed = sorted(os.sched_getaffinity(0))
    cores = parse_cores(args.cores) if args.cores else set(allowed[-DEFAULT_CORE_COUNT:])
    # Inherited by the runner and so by every program it starts, as `taskset -c` would.
    os.sched_setaffinity(0, cores)
    os.environ["TCP_NODELAY"] = "1"  # read by DCMTK's programs only
    started = time.monotonic()
    info = {"quick": args.quick, "pairs": 1 if args.quick else args.pairs, "cores": cores_text(cores),
            "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
            "load_start": ", ".join("%.1f" % v for v in os.getloadavg()), "build": os.path.relpath(args.bin, REPO),
            "commit": version_of(["git", "-C", REPO, "describe", "--always", "--dirty"]),
            "dcmtk": re.sub(r"^\$dcmtk: (.*?) ?\$?$", r"\1", version_of(["dcmdump", "--version"])),
            "make_args": (" BENCH_QUICK=1" if args.quick else "") + (" BENCH_PAIRS=%d" % args.pairs
                                                                   if args.pairs != 9 else "")}
    cases = [c for c in CASES if re.search(args.only, "%s %s" % (c.group, c.label))]
    last_use = {}
    for k, case in enumerate(cases):
        for name in fields_of(case.ours + " " + case.theirs):
            if name in FILE_SETS:
                last_use[name] = k

    work = tempfile.mkdtemp(prefix="dicomtk-bench-")
    runner = Runner(runner_path, work)
    bench = Bench(programs, runner, work, args.pairs, args.quick)
    results = []
    try:
        _, _, [(_, floor)] = runner.run([("-", ["true"])])
        info["floor_mb"] = floor * 1024 / 1e6
        print("pinned to cores %s of %d; load average %s; %d cases" % (info["cores"], os.cpu_count(),
                                                                       info["load_start"], len(cases)))
        for k, case in enumerate(cases):
            result = bench.run_case(case)
            results.append(result)
            print(console_line(k + 1, result, ceiling_rate(results)), flush=True)
            for name, last in last_use.items():
                if last == k:
                    bench.remove_file_set(name)
    finally:
        bench.stop_servers()
        runner.close()
        shutil.rmtree(work, ignore_errors=True)
    info["load_end"] = ", ".join("%.1f" % v for v in os.getloadavg())
    info["minutes"] = (time.monotonic() - started) / 60
    os.makedirs(args.out, exist_ok=True)
    markdown = os.path.join(args.out, "results.md")
    chart = draw_chart(os.path.join(args.out, "results.png"), results, info)
    write_markdown(markdown, results, info)
    if chart:
        with open(markdown, "a") as f:
            f.write("\nChart %s.\n" % chart)
    print("wrote %s%s (%.1f minutes)" % (markdown, "" if chart else " and results.png", info["minutes"]))
    return 1 if any(r.failed for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
