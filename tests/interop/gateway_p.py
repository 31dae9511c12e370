#!/usr/bin/python3
"""The forwarding gateway's print mode, -fp (`dicom -fp LISTEN HOST PORT`), between
scripted peers on loopback: the eight print-management classes proposed, every message on
the context of 1.2.840.10008.5.1.1.9, an N- request answered once even when pending.

Usage: gateway_p.py BIN_DIR [CASE...]   (CASE: names of the functions in CASES)"""
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import gateway_setup  # noqa: E402
import scripted_dul as dul  # noqa: E402
from gateway_setup import (SHORT_WAIT, Gateway, ScriptedRemote, answer_release, associate, check, element,  # noqa: E402
                           parse_implicit, read_message, receive, release, request_command, response_command,
                           send_message)
from scripted_dul import us  # noqa: E402

PRINT_CLASSES = ["1.2.840.10008.5.1.1.9", dul.VERIFICATION, "1.2.840.10008.5.1.1.18", "1.2.840.10008.5.1.1.1",
                 "1.2.840.10008.5.1.1.2", "1.2.840.10008.5.1.1.4", "1.2.840.10008.5.1.1.4.1",
                 "1.2.840.10008.5.1.1.16"]


def print_mode(work):
    """-fp: eight classes proposed; every message on the 1.2.840.10008.5.1.1.9 context in
    both directions; N- requests answered once, pending or not."""
    film_session = "1.2.840.10008.5.1.1.1"
    copies = element(0x2000, 0x0010, b"1 ")

    def script(conn, record):
        cid, cmd = receive(conn, record)
        _, data = receive(conn, record)
        send_message(conn, cid, response_command(0x0140, film_session, 5, 0, True), True)
        send_message(conn, cid, copies, False)
        cid, cmd = receive(conn, record)
        send_message(conn, cid, response_command(0x0120, film_session, 7, 0xFF00, False), True)
        cid, cmd = receive(conn, record)
        send_message(conn, cid, response_command(0x0150, film_session, 9, 0, False), True)
        answer_release(conn, record)

    remote = ScriptedRemote(script)
    gw = Gateway(work, "p", remote.port)
    replies = []
    try:
        if not check(gw.listening, "-fp: the gateway listens"):
            return
        s, ids = associate(gw.port, [(1, PRINT_CLASSES[0]), (3, dul.VERIFICATION)])
        s.sock.settimeout(SHORT_WAIT)
        try:
            send_message(s, 1, request_command(0x0140, film_session, 5, True), True)
            send_message(s, 1, copies, False)
            replies.append(read_message(s))
            replies.append(read_message(s))
            send_message(s, 1, request_command(0x0120, film_session, 7, False, uid_element=3), True)
            replies.append(read_message(s))
            send_message(s, 1, request_command(0x0150, film_session, 9, False, uid_element=3), True)
            replies.append(read_message(s))
            check(release(s) == 6, "-fp: our release answered")
        except (OSError, EOFError) as e:
            check(False, "-fp: the exchange", str(e))
    finally:
        records = remote.finish()
        _, err = gw.stop()
    record = records[0]
    check(record["error"] is None, "-fp: the remote's exchange", repr(record["error"]))
    contexts = record["contexts"]
    check([a for _, a in contexts] == PRINT_CLASSES, "-fp: the eight print classes proposed in order",
          repr(contexts))
    meta_id = contexts[0][0] if contexts else None
    check([cid for cid, _ in record["messages"]] == [meta_id] * 4,
          "-fp: every request on the remote's context of ...5.1.1.9", repr([c for c, _ in record["messages"]]))
    check([cid for cid, _ in replies] == [1] * 4, "-fp: every response on the peer's context of ...5.1.1.9",
          repr([c for c, _ in replies]))
    fields = [parse_implicit(d).get((0, 0x100)) for d in (replies[0][1], replies[2][1], replies[3][1])] \
        if len(replies) == 4 else None
    check(fields == [us(0x8140), us(0x8120), us(0x8150)], "-fp: the responses returned", repr(fields))
    check(len(replies) == 4 and parse_implicit(replies[1][1]) == {(0x2000, 0x0010): b"1 "},
          "-fp: the response data set returned")
    check(record.get("end") == 5, "-fp: the remote released after ours")
    check(err == b"Forwarding NCREATE-RQ 1\nForwarding NSET-RQ 1\nForwarding NDELETE-RQ 1\n", "-fp: trace 0 lines",
          repr(err))


CASES = [print_mode]

if __name__ == "__main__":
    sys.exit(gateway_setup.main(CASES, ()))
