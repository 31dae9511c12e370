#!/usr/bin/python3
"""The forwarding gateway, -fe (`dicom -fe LISTEN HOST PORT [TRACE]`), between real peers
and scripted ones, all on loopback:

- DCMTK's echoscu, storescu, findscu and movescu in front of storescp and dcmqrscp: every
  request arrives, every response returns, stored files are intact;
- trace levels 0 to 4, once each: exactly the lines of the trace table, with their dumps;
- response statuses (pending 0xFF01, a failure with a data set), unknown command fields,
  peers and remote nodes that drop or send garbage (only that relay ends), a missing
  remote port;
- a C-STORE data set passed on while it arrives, in the fragments of one send per PDU
  however the sends are gathered;
- twenty storescu associations at once through one gateway.

Usage: gateway_e.py BIN_DIR [CASE...]   (CASE: names of the functions in CASES)"""
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import gateway_setup  # noqa: E402
import loopback  # noqa: E402
import scripted_dul as dul  # noqa: E402
from gateway_setup import (TIMEOUT, SHORT_WAIT, Gateway, ScriptedRemote, answer_release, associate,  # noqa: E402
                           check, command, element, lines, make_image, meta_elements_in_data_set,
                           next_pdu_kind, parse_implicit, read_message, read_pdu, receive, release,
                           request_command, response_command, run, send_message, stored_files,
                           qr_setup, storescp_behind, with_archive, without_reports)
from scripted_dul import us  # noqa: E402

# C-CANCEL-RQ of Message ID 2.
CANCEL = command([(0x100, us(0x0FFF)), (0x120, us(2)), (0x800, us(0x0101))])


# ---------------------------------------------------------------------------------------
# DCMTK peers in front of storescp.

def store_and_echo(work):
    """echoscu and storescu (three files on one association) through -fe."""
    files = [os.path.join(work, "store%d.dcm" % k) for k in range(3)]
    uids = [make_image(f, patient_id="P%d" % k, size=64) for k, f in enumerate(files)]
    scp, folder, gw = storescp_behind(work)
    if not check(scp and gw.listening, "store and echo: storescp and the gateway listen"):
        return
    try:
        echo = run(["echoscu", "127.0.0.1", str(gw.port)])
        check(echo is not None and echo.returncode == 0, "echoscu through the gateway",
              echo and echo.stderr.decode())
        store = run(["storescu", "127.0.0.1", str(gw.port)] + files)
        check(store is not None and store.returncode == 0 and b"W:" not in store.stderr,
              "storescu of three files through the gateway, no warning", store and store.stderr.decode())
        stored = stored_files(folder)
        check(sorted(stored) == sorted(uids), "the three files arrive", repr(sorted(stored)))
        import pydicom
        for uid, f in zip(uids, files):
            if uid in stored:
                original = pydicom.dcmread(f)
                check(stored[uid].PixelData == original.PixelData and stored[uid].PatientID == original.PatientID,
                      "stored file %s is the file sent" % uid)
                inside = meta_elements_in_data_set(stored[uid].filename)
                check(inside == [], "no file meta element inside the relayed data set", repr(inside))
        out, err = gw.output()
        check(err == b"Forwarding CECHO-RQ 1\n" + b"Forwarding CSTORE-RQ 1\n" * 3, "trace 0 lines of echo and store",
              repr(err))
    finally:
        gw.stop()
        scp.stop()


def concurrency(work):
    """Twenty storescu associations at once through one gateway; it serves on afterwards."""
    count = 20
    files = [os.path.join(work, "many%d.dcm" % k) for k in range(count)]
    uids = [make_image(f, patient_id="C%d" % k, size=128) for k, f in enumerate(files)]
    scp, folder, gw = storescp_behind(work)
    if not check(scp and gw.listening, "concurrency: storescp and the gateway listen"):
        return
    try:
        senders = [subprocess.Popen(["storescu", "127.0.0.1", str(gw.port), f], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for f in files]
        results = []
        for p in senders:
            try:
                _, err = p.communicate(timeout=TIMEOUT * 2)
                results.append((p.returncode, err))
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate()
                results.append((None, b"timed out"))
        bad = [(k, r) for k, r in enumerate(results) if r[0] != 0]
        check(not bad, "concurrency: all %d storescu succeed" % count, repr(bad[:3]))
        stored = stored_files(folder)
        check(sorted(stored) == sorted(uids), "concurrency: every file arrives",
              "%d of %d" % (len(set(stored) & set(uids)), count))
        echo = run(["echoscu", "127.0.0.1", str(gw.port)])
        check(echo is not None and echo.returncode == 0 and gw.running(), "concurrency: the gateway serves on")
        _, err = gw.output()
        check(sorted(lines(err)) == sorted(["Forwarding CSTORE-RQ 1"] * count + ["Forwarding CECHO-RQ 1"]),
              "concurrency: one forwarding line per request", repr(err[:300]))
    finally:
        gw.stop()
        scp.stop()


# ---------------------------------------------------------------------------------------
# Scripted peers on both sides.

def response_statuses(work):
    """Unknown command fields (named UNKNOWN first, then after the request before), pending
    0xFF01 like 0xFF00, a C-CANCEL forwarded without waiting for a response (there is
    none), and a failure whose data set still reaches the peer before both associations
    close."""
    match = element(0x0010, 0x0020, b"MATCH1")

    def script(conn, record):
        cid, cmd = receive(conn, record)           # unknown field 0x0123
        send_message(conn, cid, response_command(0x0123, dul.STUDY_ROOT_FIND, 1, 0, False), True)
        cid, cmd = receive(conn, record)           # C-FIND
        receive(conn, record)
        for status in (0xFF01, 0xFF00):
            send_message(conn, cid, response_command(0x0020, dul.STUDY_ROOT_FIND, 2, status, True), True)
            send_message(conn, cid, match, False)
        send_message(conn, cid, response_command(0x0020, dul.STUDY_ROOT_FIND, 2, 0, False), True)
        cid, cmd = receive(conn, record)           # unknown field 0x0124
        send_message(conn, cid, response_command(0x0124, dul.STUDY_ROOT_FIND, 3, 0, False), True)
        receive(conn, record)                      # C-CANCEL: no response
        cid, cmd = receive(conn, record)           # C-FIND, failing
        receive(conn, record)
        send_message(conn, cid, response_command(0x0020, dul.STUDY_ROOT_FIND, 4, 0xC000, True), True)
        send_message(conn, cid, match, False)
        answer_release(conn, record)

    remote = ScriptedRemote(script)
    gw = Gateway(work, "e", remote.port)
    got = []
    end = None
    try:
        if not check(gw.listening, "statuses: the gateway listens"):
            return
        s, _ = associate(gw.port, [(7, dul.STUDY_ROOT_FIND)])
        s.sock.settimeout(SHORT_WAIT)
        try:
            send_message(s, 7, request_command(0x0123, dul.STUDY_ROOT_FIND, 1, False), True)
            got.append(read_message(s))
            send_message(s, 7, request_command(0x0020, dul.STUDY_ROOT_FIND, 2, True), True)
            send_message(s, 7, element(0x0010, 0x0020, b"*"), False)
            for _ in range(5):
                got.append(read_message(s))
            send_message(s, 7, request_command(0x0124, dul.STUDY_ROOT_FIND, 3, False), True)
            got.append(read_message(s))
            send_message(s, 7, CANCEL, True)
            send_message(s, 7, request_command(0x0020, dul.STUDY_ROOT_FIND, 4, True), True)
            send_message(s, 7, element(0x0010, 0x0020, b"*"), False)
            got.append(read_message(s))
            got.append(read_message(s))
            end = next_pdu_kind(s)
            if end == 5:
                s.send(dul.RELEASE_RP_PDU)
            s.close()
        except (OSError, EOFError) as e:
            check(False, "statuses: the exchange", str(e))
    finally:
        record = remote.finish()[0]
        _, err = gw.stop()
    check(record["error"] is None, "statuses: the remote's exchange", repr(record["error"]))
    statuses = [parse_implicit(d).get((0, 0x900)) for _, d in got]
    expected = [us(0), us(0xFF01), None, us(0xFF00), None, us(0), us(0), us(0xC000), None]
    check(statuses == expected, "statuses: every response and data set returned", repr(statuses))
    check(len(got) == 9 and parse_implicit(got[8][1]) == {(0x0010, 0x0020): b"MATCH1"},
          "statuses: the failed response's data set returned")
    check(end == 5 and record.get("end") == 5, "statuses: both associations released after the failure",
          repr((end, record.get("end"))))
    check(err == b"Forwarding UNKNOWN-RQ 1\nForwarding CFIND-RQ 1\nForwarding CFIND-RQ 1\nForwarding CCANCEL-RQ 1\n"
          b"Forwarding CFIND-RQ 1\n", "statuses: the names of unknown command fields", repr(err))
    cancels = [m for _, m in record["messages"] if m.get((0, 0x100)) == us(0x0FFF)]
    check(cancels == [parse_implicit(CANCEL)], "statuses: the C-CANCEL forwarded as it came", repr(cancels))


def broken_peers(work):
    """Only the relay concerned ends when a peer sends garbage, when a request's data set
    never comes, or when the remote drops the connection; the gateway serves on."""
    store_uid = dul.SC_STORAGE

    def script(conn, record):
        if len(remote.records) == 1:      # echo answered, then only a release may come
            cid, _ = receive(conn, record)
            send_message(conn, cid, response_command(0x0030, dul.VERIFICATION, 1, 0, False), True)
            try:
                receive(conn, record)
            except EOFError:
                pass
            record["end"] = "after echo"
        elif len(remote.records) == 2:    # dropped without an answer
            receive(conn, record)
            conn.close()
        else:                             # answered
            cid, _ = receive(conn, record)
            send_message(conn, cid, response_command(0x0030, dul.VERIFICATION, 1, 0, False), True)
            answer_release(conn, record)

    remote = ScriptedRemote(script, associations=3)
    gw = Gateway(work, "e", remote.port)
    try:
        if not check(gw.listening, "broken peers: the gateway listens"):
            return
        # Garbage after the association: no remote association is ever opened for it.
        s, _ = associate(gw.port, [(1, dul.VERIFICATION)])
        s.send(b"\x09\x00\x00\x00\x00\x04garbage")
        check(next_pdu_kind(s) in (7, None), "garbage from the peer ends its relay (A-ABORT or close)")
        s.close()
        # An echo, then a C-STORE whose data set never comes (the peer aborts instead).
        s, _ = associate(gw.port, [(1, dul.VERIFICATION), (3, store_uid)])
        send_message(s, 1, request_command(0x0030, dul.VERIFICATION, 1, False), True)
        read_message(s)
        send_message(s, 1, request_command(0x0001, store_uid, 2, True), True)
        s.send(dul.pdu(dul.ABORT, bytes(4)))
        s.close()
        # The remote drops the connection on the next association's echo.
        s, _ = associate(gw.port, [(1, dul.VERIFICATION)])
        send_message(s, 1, request_command(0x0030, dul.VERIFICATION, 1, False), True)
        check(next_pdu_kind(s) in (5, 7, None), "a remote that drops ends the relay")
        s.close()
        # And the gateway still relays.
        s, _ = associate(gw.port, [(1, dul.VERIFICATION)])
        send_message(s, 1, request_command(0x0030, dul.VERIFICATION, 1, False), True)
        _, reply = read_message(s)
        check(parse_implicit(reply).get((0, 0x100)) == us(0x8030), "the gateway serves on after broken relays")
        release(s)
    except (OSError, EOFError) as e:
        check(False, "broken peers: the exchange", str(e))
    finally:
        records = remote.finish()
        _, err = gw.stop()
    first = records[0]
    check([m[1].get((0, 0x100)) for m in first["messages"]] == [us(0x0030)] and first.get("end") == "after echo",
          "a C-STORE whose data set did not come is not forwarded", repr(first))
    check(len(records) == 3 and records[2].get("end") == 5, "the last relay ends with the usual release",
          repr(records[-1:]))
    check(err == b"Forwarding CECHO-RQ 1\n" * 3, "broken peers: forwarding lines", repr(err))


def missing_remote_port(work):
    """`dicom -fe LISTEN HOST`: each relay's outgoing association fails with its reject line."""
    gw = Gateway(work, "e", None)
    try:
        if not check(gw.listening, "no remote port: the gateway listens"):
            return
        for _ in range(2):
            echo = run(["echoscu", "127.0.0.1", str(gw.port)])
            check(echo is not None and echo.returncode != 0, "no remote port: echoscu gets no answer")
        check(gw.running(), "no remote port: the gateway serves on")
    finally:
        out, err = gw.stop()
    check(err == b"AAssociateRJ: 1, 3, 1\n" * 2, "no remote port: one reject line per relay", repr(err))
    check(without_reports(out).count(b"A-ASSOCIATE-RQ Packet Dump\n\n") == 2, "no remote port: the request dumps",
          repr(out))


# ---------------------------------------------------------------------------------------
# dcmqrscp behind the gateway.

def trace_headers(out):
    """The trace lines of the gateway's standard output (banners, dump headers), in order,
    each with whether a dump follows it."""
    text = lines(without_reports(out))
    found = []
    for k, line in enumerate(text):
        if line.startswith("****") or line.startswith("-----"):
            following = text[k + 1] if k + 1 < len(text) else ""
            found.append((line, following.startswith("(") or following.startswith("A-ASSOCIATE-RQ")))
    return found


def expected_trace(level, matches):
    """(stderr lines, stdout trace lines) of one C-STORE and one C-FIND with `matches`
    matches at a trace level."""
    err = ["Forwarding CSTORE-RQ 1"]
    if level > 0:
        err += ["Waiting for CSTORE-RSP", "Forwarding CSTORE-RSP"]
    err += ["Forwarding CFIND-RQ 1"]
    if level > 0:
        err += ["Waiting for CFIND-RSP"] + ["Forwarding CFIND-RSP", "Forwarding CFIND-RSP data field"] * matches
        err += ["Forwarding CFIND-RSP"]
    banner = "*" * 56
    command = "--------------- command for request (1) -----------------"
    out = []
    if level > 0:
        out += [banner, command]
    if level > 3:
        out += ["--------------- data for CSTORE request (1) -----------------"]
    if level > 1:
        out += ["--------------- response (command) (1) -----------------"]
    if level > 0:
        out += [banner, command]
    if level > 1:
        out += ["--------------- data for CFIND request (1) -----------------"]
        for _ in range(matches):
            out += ["--------------- response (command) (1) -----------------"]
            if level > 2:
                out += ["--------------- response (data) (1) -----------------"]
        out += ["--------------- response (command) (1) -----------------"]
    return err, out


def found_matches(find):
    """The number of pending responses findscu -v saw, or None without its final success."""
    if b"Received Final Find Response (Success)" not in find.stderr:
        return None
    return find.stderr.count(b"(Pending)")


def trace_levels(work):
    def body(work):
        trace_file = os.path.join(work, "trace.dcm")
        make_image(trace_file, patient_id="STORED", name="TRACE^STORE")
        with qr_setup.Archive(work, moves={}) as archive:
            archive.fill([os.path.join(work, "t%d.dcm" % k) for k in range(2)],
                         lambda path, k: make_image(path, patient_id="TRACE", name="TRACE^%d" % k))
            for level in range(5):
                gw = Gateway(work, "e", archive.port, level)
                try:
                    store = run(["storescu", "-aec", archive.title, "127.0.0.1", str(gw.port), trace_file])
                    find = run(["findscu", "-v", "-S", "-aec", archive.title, "-k", "QueryRetrieveLevel=STUDY",
                                "-k", "PatientID=TRACE", "-k", "StudyInstanceUID", "127.0.0.1", str(gw.port)])
                    check(store and store.returncode == 0 and find and find.returncode == 0,
                          "trace %d: storescu and findscu through the gateway" % level)
                    check(find and found_matches(find) == 2, "trace %d: two matches and the end" % level,
                          find and find.stderr.decode()[-400:])
                finally:
                    out, err = gw.stop()
                want_err, want_out = expected_trace(level, 2)
                check(lines(err) == want_err, "trace %d: standard error" % level,
                      "got %r\n  expected %r" % (lines(err), want_err))
                headers = trace_headers(out)
                check([h for h, _ in headers] == want_out, "trace %d: trace lines" % level,
                      "got %r\n  expected %r" % ([h for h, _ in headers], want_out))
                check(all(dumped for _, dumped in headers), "trace %d: a dump after every trace line" % level)
                brief = without_reports(out)
                check((level == 0 and brief == b"") or
                      (level > 0 and brief.count(b"A-ASSOCIATE-RQ Packet Dump\n\tCalling") == 2 and
                       b"Transfer Syntax" not in brief),
                      "trace %d: brief request dumps" % level, repr(brief[:300]))
    with_archive(work, body)


def find_and_move(work):
    """findscu and movescu through -fe: the matches return, the moves complete."""
    def body(work):
        move_port = loopback.free_port()
        received = tempfile.mkdtemp(dir=work)
        with qr_setup.Archive(work, moves={"MOVESCU": move_port}) as archive:
            uids = archive.fill([os.path.join(work, "m%d.dcm" % k) for k in range(3)],
                                lambda path, k: make_image(path, patient_id="MOVE", name="MOVE^%d" % k))
            gw = Gateway(work, "e", archive.port)
            try:
                query = ["-S", "-aec", archive.title, "-k", "QueryRetrieveLevel=STUDY", "-k", "PatientID=MOVE"]
                direct = run(["findscu", "-v"] + query + ["-k", "StudyInstanceUID", "127.0.0.1", str(archive.port)])
                relayed = run(["findscu", "-v"] + query + ["-k", "StudyInstanceUID", "127.0.0.1", str(gw.port)])
                check(relayed and relayed.returncode == 0 and found_matches(relayed) == 3 and
                      sorted(l for l in lines(relayed.stderr) if "StudyInstanceUID" in l) ==
                      sorted(l for l in lines(direct.stderr) if "StudyInstanceUID" in l),
                      "findscu through the gateway: the three matches", relayed and relayed.stderr.decode()[-500:])
                move = run(["movescu", "-S", "-aet", "MOVESCU", "-aec", archive.title, "-aem", "MOVESCU",
                            "--port", str(move_port), "-od", received] + query + ["127.0.0.1", str(gw.port)])
                check(move and move.returncode == 0, "movescu through the gateway", move and move.stderr.decode())
                check(sorted(stored_files(received)) == sorted(uids), "the moved images arrive",
                      repr(os.listdir(received)))
            finally:
                _, err = gw.stop()
            check(err == b"Forwarding CFIND-RQ 1\nForwarding CMOVE-RQ 1\n", "find and move: trace 0 lines", repr(err))
    with_archive(work, body)


# ---------------------------------------------------------------------------------------
# Streaming.

def streamed_store(work):
    """-fe passes a C-STORE data set on while it arrives: a 5 MB image reaches storescp
    whole, in fragments of at most 4096 bytes with only the final one marked last; a
    sender that vanishes inside its data set gets the remote association aborted, and
    the remote holds no whole message."""
    big = os.path.join(work, "big.dcm")
    uid = make_image(big, size=2304)
    scp, folder, gw = storescp_behind(work)
    if not check(scp and gw.listening, "streamed store: storescp and the gateway listen"):
        return
    try:
        store = run(["storescu", "127.0.0.1", str(gw.port), big])
        check(store is not None and store.returncode == 0, "streamed store: storescu of 5 MB",
              store and store.stderr.decode())
        stored = stored_files(folder)
        import pydicom
        check(uid in stored and stored[uid].PixelData == pydicom.dcmread(big).PixelData,
              "streamed store: the 5 MB image arrives as sent", repr(sorted(stored)))
        if uid in stored:
            inside = meta_elements_in_data_set(stored[uid].filename)
            check(inside == [], "streamed store: no file meta element inside the data set", repr(inside))
    finally:
        gw.stop()
        scp.stop()

    value = bytes(range(256)) * 1000
    data_set = element(0x0008, 0x0018, b"1.2.3.4") + element(0x7FE0, 0x0010, value)

    def script(conn, record):
        cid, _ = receive(conn, record)
        record["fragments"] = []
        while True:
            kind, body = read_pdu(conn)
            if kind != 4:
                record["end"] = kind
                return
            record["fragments"] += [(len(data), control) for _, control, data in dul.pdvs(body)]
            if record["fragments"][-1][1] & 2:
                send_message(conn, cid, response_command(0x0001, dul.SC_STORAGE, 1, 0, False), True)
                answer_release(conn, record)
                return

    remote = ScriptedRemote(script, associations=2)
    gw = Gateway(work, "e", remote.port)
    try:
        for whole in (True, False):
            s, _ = associate(gw.port, [(1, dul.SC_STORAGE)])
            send_message(s, 1, request_command(0x0001, dul.SC_STORAGE, 1, True), True)
            sent = data_set if whole else data_set[:len(data_set) // 2]
            for at in range(0, len(sent), 16000):
                last = whole and at + 16000 >= len(sent)
                s.send(dul.p_data(1, 2 if last else 0, sent[at:at + 16000]))
            if whole:
                read_message(s)
                release(s)
            else:
                s.close()
    except (OSError, EOFError) as e:
        check(False, "streamed store: the scripted exchange", str(e))
    finally:
        records = remote.finish()
        gw.stop()
    sizes = [[n for n, _ in r.get("fragments", [])] for r in records]
    lasts = [[c & 2 for _, c in r.get("fragments", [])] for r in records]
    check(len(records) == 2 and sum(sizes[0]) == len(data_set) and max(sizes[0]) <= 4096
          and lasts[0] == [0] * (len(lasts[0]) - 1) + [2], "streamed store: the fragments as relayed", repr(sizes))
    check(len(records) == 2 and records[1].get("end") == 7 and 2 not in lasts[1],
          "streamed store: a data set that breaks off is aborted at the remote", repr(records[1:]))


def relayed_fragments(pieces):
    """The fragment lengths -fe sends on for a data set that arrives in PDUs of `pieces`
    bytes: all but the final 4096 bytes received so far go on after each PDU, in fragments
    of 4096 and one for the rest; the final bytes follow with the last PDU."""
    def cut(n):
        return [4096] * (n // 4096) + ([n % 4096] if n % 4096 else [])
    out, pending = [], 0
    for k, n in enumerate(pieces):
        pending += n
        if k + 1 < len(pieces) and pending > 4096:
            out += cut(pending - 4096)
            pending = 4096
    return out + cut(pending)


def gathered_sends(work):
    """Gathering its sends changes nothing on the wire: a data set of 1.2 MB that arrives in
    PDUs of uneven sizes, all in one go with its command, reaches the remote in exactly the
    fragments of one send per PDU, its bytes intact and only the final fragment last; the
    forwarding line comes once per request, and the next request on the association (a
    C-ECHO) is relayed as ever."""
    sizes = [16000, 100, 7000, 4096, 1, 12000, 4097, 3000]
    pieces = sizes * 24
    value = bytes(k * 7 % 251 for k in range(sum(pieces) - 16))
    data_set = element(0x0008, 0x0018, b"1.2.3.4") + element(0x7FE0, 0x0010, value)
    pieces[-1] += len(data_set) - sum(pieces)

    def script(conn, record):
        cid, _ = receive(conn, record)
        record["fragments"], record["data"] = [], bytearray()
        while not record["fragments"] or not record["fragments"][-1][1] & 2:
            kind, body = read_pdu(conn)
            if kind != 4:
                record["end"] = kind
                return
            for _, control, data in dul.pdvs(body):
                record["fragments"].append((len(data), control))
                record["data"] += data
        send_message(conn, cid, response_command(0x0001, dul.SC_STORAGE, 1, 0, False), True)
        cid, _ = receive(conn, record)
        send_message(conn, cid, response_command(0x0030, dul.VERIFICATION, 2, 0, False), True)
        answer_release(conn, record)

    remote = ScriptedRemote(script)
    gw = Gateway(work, "e", remote.port, trace=0)
    answers = []
    try:
        s, _ = associate(gw.port, [(1, dul.SC_STORAGE), (3, dul.VERIFICATION)])
        stream = dul.p_data(1, 3, request_command(0x0001, dul.SC_STORAGE, 1, True))
        at = 0
        for k, n in enumerate(pieces):
            stream += dul.p_data(1, 2 if k + 1 == len(pieces) else 0, data_set[at:at + n])
            at += n
        s.sock.sendall(stream)
        answers.append(parse_implicit(read_message(s)[1]).get((0, 0x900)))
        send_message(s, 3, request_command(0x0030, dul.VERIFICATION, 2, False), True)
        answers.append(parse_implicit(read_message(s)[1]).get((0, 0x900)))
        release(s)
    except (OSError, EOFError) as e:
        check(False, "gathered sends: the scripted exchange", str(e))
    finally:
        records = remote.finish()
        _, err = gw.stop()
    record = records[0] if records else {}
    fragments = record.get("fragments", [])
    check([n for n, _ in fragments] == relayed_fragments(pieces), "gathered sends: the fragments of one send per PDU",
          repr([n for n, _ in fragments][:40]))
    check([c for _, c in fragments] == [0] * (len(fragments) - 1) + [2], "gathered sends: only the final one last")
    check(bytes(record.get("data", b"")) == data_set, "gathered sends: the data set's bytes intact")
    check(answers == [us(0), us(0)] and record.get("end") == dul.RELEASE_RQ, "gathered sends: both answered, then released",
          repr((answers, record.get("end"), record.get("error"))))
    check(err == b"Forwarding CSTORE-RQ 1\nForwarding CECHO-RQ 1\n", "gathered sends: one forwarding line each",
          repr(err))


CASES = [store_and_echo, concurrency, response_statuses, broken_peers, missing_remote_port, trace_levels, find_and_move,
         streamed_store, gathered_sends]

if __name__ == "__main__":
    sys.exit(gateway_setup.main(CASES, ("storescp", "storescu", "echoscu", "findscu", "movescu", "dcmqrscp",
                                        "dcmdump")))
