"""A scripted storage peer on a free loopback port, in a thread of its own: it accepts one
association, answers each proposed context as told, answers every C-STORE-RQ with the
status it is told, and records what it received.

    peer = store_peer.StorePeer(status=0xA700)     # or answer=..., reject=(1, 1, 7)
    ... dicom -t FILE 127.0.0.1 peer.port ...
    peer.join(TIMEOUT)
    peer.request["calling"], peer.request["contexts"], peer.stores
"""
import threading

import loopback
import scripted_dul as dul


def accept_first(cid, abstract, syntaxes):
    """Accepts every context with its first transfer syntax."""
    return (0, syntaxes[0] if syntaxes else "")


class StorePeer(threading.Thread):
    """`answer(id, abstract, syntaxes)` gives (result, transfer syntax) for each context;
    `status` is the C-STORE status (or a function of the store's number, from 0);
    `reject` (result, source, reason) answers the request with A-ASSOCIATE-RJ instead."""

    def __init__(self, answer=accept_first, status=0, reject=None):
        super().__init__(daemon=True)
        self.listener, self.port = loopback.listen(timeout=dul.TIMEOUT)
        self.answer, self.status, self.reject = answer, status, reject
        self.request = None
        self.stores = []  # (context id, command fields {(group, element): value}, data bytes)
        self.start()

    def status_for(self, k):
        return self.status(k) if callable(self.status) else self.status

    def run(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        peer = dul.Peer(conn)
        try:
            got = peer.read_pdu()
            if not got or got[0] != dul.ASSOCIATE_RQ:
                return
            self.request = dul.parse_associate(got[1])
            if self.reject:
                peer.send(dul.pdu(dul.ASSOCIATE_RJ, bytes([0]) + bytes(self.reject)))
                return
            peer.send(dul.associate_ac(got[1], self.answer))
            while True:
                command = peer.read_message()
                if not isinstance(command, tuple) or len(command) != 3:
                    if command and command[0] == dul.RELEASE_RQ:
                        peer.send(dul.RELEASE_RP_PDU)
                    return
                data = peer.read_message()
                fields = {(g, e): v for g, e, v in dul.parse_elements(command[2])}
                self.stores.append((command[0], fields, data[2] if isinstance(data, tuple) and len(data) == 3 else b""))
                response = dul.command_set([
                    (0x0002, fields.get((0, 0x0002), b"")), (0x0100, dul.us(0x8001)),
                    (0x0120, fields.get((0, 0x0110), b"\0\0")), (0x0800, dul.us(0x0101)),
                    (0x0900, dul.us(self.status_for(len(self.stores) - 1))),
                    (0x1000, fields.get((0, 0x1000), b""))])
                peer.send(dul.p_data(command[0], 3, response))
        except (OSError, TypeError, IndexError, ValueError):
            pass
        finally:
            peer.close()
            self.listener.close()
