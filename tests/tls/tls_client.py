#!/usr/bin/python3
"""An independent Modbus/TCP Security client for the tests, on Python's ssl
module (MBAP frames written by hand) or on pymodbus's TLS client.

tls_client.py PORT CA [--cert CRT --key KEY] [--host ADDR] [--pymodbus] [--resume [--resume-as STEM]]
              [--records HOW] STEP...

STEP: r1|r2|r3|r4:REF:COUNT  read, by reference number
      w5|w6:REF:VALUE        write one coil (0/1) or register
      w15|w16:REF:V,V,...    write several
      id:CODE:OBJECT         read device identification (43/14) from OBJECT;
                             prints "ok CONFORMITY ID=TEXT ..."
      raw:HEX                send bytes as they are, after the handshake
      touch:PATH             create PATH (the connection is up); prints "touched"
      repeat:PATH:STEP       STEP again and again until PATH exists; prints
                             "ok N" after N good answers, or the first bad one
Prints "handshake ok TLSv1.2 CIPHER" or "handshake failed: REASON", then one
line per step: "ok V V ...", "exception N" or "none" (no reply before the
connection ended or the timeout). --resume connects a second time with the
first session and prints "resumed yes|no" before the steps; --resume-as
loads STEM.crt and STEM.key in place of the first certificate before it
resumes, so that a full handshake would show the other one. Exit status 0
unless the client itself fails.

--records HOW sends the requests of all steps at once, in TLS records and
socket writes the client cuts itself (Python's ssl over memory buffers),
then reads the replies, one line per step as above:
      merged   a record per request, all records in one write
      split    the requests cut into records of 5 bytes, one write
      one      all requests in one record, one write
      trickle  all requests in one record, written 7 bytes at a time
      resumed  a session is made and resumed, and the requests' record goes
               out in the same write as the client's Finished; prints
               "resumed yes|no" before the steps
"""
import argparse
import os
import socket
import ssl
import struct
import sys
import time

TIMEOUT = 10.0
BASE = {1: 1, 5: 1, 15: 1, 2: 10001, 3: 40001, 6: 40001, 16: 40001, 4: 30001}


def context(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_verify_locations(args.ca)
    ctx.check_hostname = True
    if args.cert:
        ctx.load_cert_chain(args.cert, args.key)
    return ctx


def connect(args, ctx, session=None):
    raw = socket.create_connection((args.host, args.port), timeout=TIMEOUT)
    s = ctx.wrap_socket(raw, server_hostname="localhost", session=session)
    # In TLS 1.2 a refused client certificate shows at the first read.
    return s


def pdu_of(step):
    kind, ref, arg = step.split(":")
    if kind == "id":
        return bytes([43, 14, int(ref), int(arg)])
    fc = int(kind[1:])
    addr = int(ref) - BASE[fc]
    if fc in (1, 2, 3, 4):
        return struct.pack(">BHH", fc, addr, int(arg))
    if fc == 5:
        return struct.pack(">BHH", fc, addr, 0xFF00 if int(arg) else 0)
    if fc == 6:
        return struct.pack(">BHH", fc, addr, int(arg))
    values = [int(v) for v in arg.split(",")]
    if fc == 15:
        data = bytearray((len(values) + 7) // 8)
        for i, v in enumerate(values):
            if v:
                data[i // 8] |= 1 << (i % 8)
        return struct.pack(">BHHB", fc, addr, len(values), len(data)) + bytes(data)
    return struct.pack(">BHHB", fc, addr, len(values), 2 * len(values)) + struct.pack(f">{len(values)}H", *values)


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def device_id(conformity, objects):
    return f"ok {conformity:#x} " + " ".join(f"{i}={t}" for i, t in objects)


def describe(fc, pdu, count):
    if pdu[0] & 0x80:
        return f"exception {pdu[1]}"
    if fc == 43:
        objects, at = [], 7
        for _ in range(pdu[6]):
            objects.append((pdu[at], pdu[at + 2:at + 2 + pdu[at + 1]].decode()))
            at += 2 + pdu[at + 1]
        return device_id(pdu[3], objects)
    if fc in (1, 2):
        bits = []
        for byte in pdu[2:]:
            bits += [(byte >> i) & 1 for i in range(8)]
        return "ok " + " ".join(str(b) for b in bits[:count])
    if fc in (3, 4):
        n = pdu[1] // 2
        return "ok " + " ".join(str(v) for v in struct.unpack(f">{n}H", pdu[2:2 + 2 * n]))
    return "ok"


def exchange(s, tid, step):
    if step.startswith("raw:"):
        s.sendall(bytes.fromhex(step[4:]))
        fc = None
        count = 0
    else:
        pdu = pdu_of(step)
        fc = pdu[0]
        count = int(step.split(":")[2]) if fc in (1, 2) else 0
        s.sendall(struct.pack(">HHHB", tid, 0, len(pdu) + 1, 1) + pdu)
    try:
        head = recv_exact(s, 7)
        if head is None:
            return "none"
        length = struct.unpack(">H", head[4:6])[0]
        body = recv_exact(s, length - 1)
    except (socket.timeout, ssl.SSLError, OSError):
        return "none"
    if body is None:
        return "none"
    if struct.unpack(">H", head[0:2])[0] != tid:
        return "wrong transaction id"
    return describe(fc or body[0] & 0x7F, body, count)


def run_ssl(args):
    ctx = context(args)
    try:
        s = connect(args, ctx)
        if args.resume:
            s.sendall(b"")
            # The ticket arrives with the handshake; a short exchange makes sure.
            exchange(s, 1, "r3:40001:1")
            session = s.session
            s.close()
            if args.resume_as:
                ctx.load_cert_chain(args.resume_as + ".crt", args.resume_as + ".key")
            s = connect(args, ctx, session)
    except (ssl.SSLError, OSError) as e:
        print(f"handshake failed: {e}")
        return
    print(f"handshake ok {s.version()} {s.cipher()[0]}")
    if args.resume:
        print("resumed " + ("yes" if s.session_reused else "no"))
    for tid, step in enumerate(args.steps, start=10):
        try:
            if step.startswith("touch:"):
                open(step[6:], "w").close()
                print("touched")
            elif step.startswith("repeat:"):
                _, path, inner = step.split(":", 2)
                n = 0
                while not os.path.exists(path):
                    got = exchange(s, (tid + n) & 0xFFFF, inner)
                    if not got.startswith("ok"):
                        print(f"{got} after {n}")
                        break
                    n += 1
                else:
                    print(f"ok {n}")
            else:
                print(exchange(s, tid, step))
        except (ssl.SSLError, OSError):
            print("none")
        sys.stdout.flush()
    s.close()


class Records:
    """A TLS client over memory buffers: what goes on the wire, and when, is
    the caller's choice."""

    def __init__(self, args, ctx, session=None):
        self.sock = socket.create_connection((args.host, args.port), timeout=TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost", session=session)

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise OSError("connection closed")
        self.incoming.write(data)

    def handshake(self):
        """Leaves what the client sends last unsent (its Finished, when it
        resumes), for the caller to send with what follows."""
        while True:
            try:
                self.tls.do_handshake()
                return
            except ssl.SSLWantReadError:
                self.sock.sendall(self.outgoing.read())
                self.fill()

    def read_exact(self, n):
        buf = b""
        while len(buf) < n:
            try:
                buf += self.tls.read(n - len(buf))
            except ssl.SSLWantReadError:
                self.fill()
        return buf


def run_records(args):
    ctx = context(args)
    requests = []
    for tid, step in enumerate(args.steps, start=10):
        pdu = pdu_of(step)
        requests.append(struct.pack(">HHHB", tid, 0, len(pdu) + 1, 1) + pdu)
    data = b"".join(requests)
    try:
        session = None
        if args.records == "resumed":
            first = Records(args, ctx)
            first.handshake()
            first.sock.sendall(first.outgoing.read())
            session = first.tls.session
            first.sock.close()
        c = Records(args, ctx, session)
        c.handshake()
    except (ssl.SSLError, OSError) as e:
        print(f"handshake failed: {e}")
        return
    print(f"handshake ok {c.tls.version()} {c.tls.cipher()[0]}")
    if args.records == "resumed":
        print("resumed " + ("yes" if c.tls.session_reused else "no"))
    if args.records == "merged":
        for r in requests:
            c.tls.write(r)
    elif args.records == "split":
        for at in range(0, len(data), 5):
            c.tls.write(data[at:at + 5])
    else:
        c.tls.write(data)
    wire = c.outgoing.read()
    try:
        if args.records == "trickle":
            for at in range(0, len(wire), 7):
                c.sock.sendall(wire[at:at + 7])
                time.sleep(0.01)  # pieces of their own on the wire
        else:
            c.sock.sendall(wire)
        for tid, step in enumerate(args.steps, start=10):
            fc = pdu_of(step)[0]
            head = c.read_exact(7)
            body = c.read_exact(struct.unpack(">H", head[4:6])[0] - 1)
            if struct.unpack(">H", head[0:2])[0] != tid:
                print("wrong transaction id")
                break
            print(describe(fc, body, int(step.split(":")[2]) if fc in (1, 2) else 0))
    except (socket.timeout, ssl.SSLError, OSError):
        print("none")
    c.sock.close()


def run_pymodbus(args):
    from pymodbus.client import ModbusTlsClient
    from pymodbus.framer.socket_framer import ModbusSocketFramer
    from pymodbus.pdu import ExceptionResponse

    class Client(ModbusTlsClient):
        # pymodbus 3.0 waits for the rest of a reply with select() on the
        # TLS socket, which does not see bytes the TLS layer already holds
        # (a reply arrives as one record, read in two parts): it then waits
        # out its timeout and drops the reply. Reading until the size it
        # asks for is complete mends that and nothing else.
        def recv(self, size):
            if not self.socket:
                return super().recv(size)
            self.socket.setblocking(True)
            self.socket.settimeout(TIMEOUT)
            data = b""
            try:
                while size is None and not data or size is not None and len(data) < size:
                    chunk = self.socket.recv(4096 if size is None else size - len(data))
                    if not chunk:
                        break
                    data += chunk
            except (socket.timeout, ssl.SSLError, OSError):
                pass
            return data

    # pymodbus 3.0's own TLS framer leaves out the MBAP header, which
    # Modbus/TCP Security keeps: its socket (MBAP) framer is the one to use.
    client = Client(args.host, port=args.port, framer=ModbusSocketFramer, sslctx=context(args),
                             timeout=TIMEOUT, retries=0)
    if not client.connect():
        print("handshake failed: connect")
        return
    try:
        client.socket.do_handshake()
    except (ssl.SSLError, OSError) as e:
        print(f"handshake failed: {e}")
        return
    print(f"handshake ok {client.socket.version()} {client.socket.cipher()[0]}")
    for step in args.steps:
        kind, ref, arg = step.split(":")
        if kind == "id":
            from pymodbus.mei_message import ReadDeviceInformationRequest
            try:
                r = client.execute(ReadDeviceInformationRequest(int(ref), int(arg), slave=1))
            except Exception:
                print("none")
                continue
            if isinstance(r, ExceptionResponse):
                print(f"exception {r.exception_code}")
            elif r.isError():
                print("none")
            else:
                print(device_id(r.conformity, [(i, t.decode()) for i, t in sorted(r.information.items())]))
            continue
        fc = int(kind[1:])
        addr = int(ref) - BASE[fc]
        try:
            if fc == 1:
                r = client.read_coils(addr, int(arg), slave=1)
            elif fc == 2:
                r = client.read_discrete_inputs(addr, int(arg), slave=1)
            elif fc == 3:
                r = client.read_holding_registers(addr, int(arg), slave=1)
            elif fc == 4:
                r = client.read_input_registers(addr, int(arg), slave=1)
            elif fc == 5:
                r = client.write_coil(addr, bool(int(arg)), slave=1)
            elif fc == 6:
                r = client.write_register(addr, int(arg), slave=1)
            elif fc == 15:
                r = client.write_coils(addr, [bool(int(v)) for v in arg.split(",")], slave=1)
            else:
                r = client.write_registers(addr, [int(v) for v in arg.split(",")], slave=1)
        except Exception:  # pymodbus reports a lost reply as an exception of its own
            print("none")
            continue
        if isinstance(r, ExceptionResponse):
            print(f"exception {r.exception_code}")
        elif r.isError():
            print("none")
        elif fc in (1, 2):
            print("ok " + " ".join(str(int(b)) for b in r.bits[:int(arg)]))
        elif fc in (3, 4):
            print("ok " + " ".join(str(v) for v in r.registers))
        else:
            print("ok")
    client.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("ca")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--pymodbus", action="store_true")
    p.add_argument("--resume", action="store_true")
    p.add_argument("--resume-as")
    p.add_argument("--records", choices=["merged", "split", "one", "trickle", "resumed"])
    p.add_argument("steps", nargs="*")
    args = p.parse_intermixed_args()
    (run_pymodbus if args.pymodbus else run_records if args.records else run_ssl)(args)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
