#!/usr/bin/python3
"""Many connections at once against the TLS port, for the tests: sessions
that are held, handshakes that stall or trickle, floods. Python's ssl module.

attack.py hold PORT CA CERT KEY COUNT READY DONE
    Opens COUNT sessions one after another, each answering one read
    (CERT may hold a chain after the certificate), creates READY, waits
    until DONE exists, then tries one read on each: prints "opened N",
    then "alive N" (sessions still answered). Stopping this process
    (SIGSTOP) leaves its sessions silent.
attack.py half PORT CA CERT KEY SOURCES PER READY DONE
    From each source address, PER handshakes taken as far as the client's
    certificate and key exchange, the certificate's proof withheld: held at
    their largest on the server. Creates READY, waits until DONE exists,
    then finishes each and tries one read: prints "held N", then
    "finished N" (handshakes that completed and were answered).
attack.py trickle PORT SOURCES PER DONE
    From each source address (a comma list), PER connections that send a
    ClientHello's bytes one each half second; each one the server closes
    is opened again. Until DONE exists; prints "connections N closed M".
attack.py silent PORT SOURCES PER DONE
    As trickle, but the connections send nothing. Both print "closed M"
    each time the server closes one.
attack.py flood PORT SOURCE DONE
    Opens and drops connections from SOURCE as fast as it can until DONE
    exists; prints "connections N".
attack.py burst PORT CA CERT KEY COUNT
    COUNT sessions from one address begun at the same instant, no retry,
    each answering one read: prints "served N".
attack.py storm PORT SOURCES MODE DONE
    Connects as fast as it can, from the source addresses in turn, until
    DONE exists, keeping the last 256 connections open; MODE silent sends
    nothing, half sends the first half of a ClientHello. Prints
    "connections N seconds S".
attack.py operator PORT CA CERT KEY SOURCE INTERVAL DONE [WITHIN]
    From SOURCE, every INTERVAL seconds until DONE exists, a try of its
    own: a session and one read within WITHIN seconds (3); DONE.tries holds
    the number of tries begun so far. Prints "tries N answered M
    worst W median D" (milliseconds, of those answered).
attack.py probe PORT CA CERT KEY
    One session, one read: prints "ok", "none" (no answer), or "refused
    REASON" with the TLS error the client saw (an alert's name).
attack.py chain CA_CRT CA_KEY OUT EXTRA [PAD]
    Writes OUT.crt (role operator, signed through EXTRA intermediate CAs
    under the board's CA when PAD is given, each certificate padded by PAD
    bytes; else followed by EXTRA unrelated certificates) and OUT.key.
    Prints "certs N bytes M": what the client presents, DER.
"""
import collections
import concurrent.futures
import datetime
import os
import selectors
import socket
import ssl
import struct
import sys
import threading
import time

TIMEOUT = 10.0
# The first bytes of a TLS 1.2 ClientHello record; a trickle never gets
# further than these.
HELLO = bytes.fromhex("16030100c8010000c40303") + bytes(32) + b"\x00\x00\x02\xc0\x2b\x01\x00" + bytes(160)


def read_one(s, tid):
    s.sendall(struct.pack(">HHHBBHH", tid, 0, 6, 1, 3, 0, 1))
    got = b""
    while len(got) < 11:
        chunk = s.recv(11 - len(got))
        if not chunk:
            return False
        got += chunk
    return got[7] == 3


def hold(port, ca, cert, key, count, ready, done):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(ca)
    ctx.load_cert_chain(cert, key)
    sessions = []
    for i in range(int(count)):
        try:
            raw = socket.create_connection(("127.0.0.1", int(port)), timeout=TIMEOUT)
            s = ctx.wrap_socket(raw, server_hostname="localhost")
            if read_one(s, i):
                sessions.append(s)
        except (ssl.SSLError, OSError):
            pass
    print(f"opened {len(sessions)}", flush=True)
    open(ready, "w").close()
    while not os.path.exists(done):
        time.sleep(0.05)
    alive = 0
    for i, s in enumerate(sessions):
        try:
            s.settimeout(2.0)
            alive += read_one(s, i)
        except (ssl.SSLError, OSError):
            pass
    print(f"alive {alive}", flush=True)


def records(data):
    """Splits TLS records: (content type, first byte of content, bytes)."""
    out = []
    while len(data) >= 5:
        n = 5 + struct.unpack(">H", data[3:5])[0]
        out.append((data[0], data[5] if n > 5 else -1, data[:n]))
        data = data[n:]
    return out


def half_open(ctx, port, source):
    """A handshake up to the client's key exchange; returns what finishes it."""
    sock = socket.socket()
    sock.settimeout(TIMEOUT)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", int(port)))
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    sock.sendall(out.read())
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("closed by the server")
        inc.write(chunk)
        try:
            obj.do_handshake()
        except ssl.SSLWantReadError:
            pass
        if out.pending:
            break
    flight = records(out.read())
    # Up to the client's key exchange (handshake type 16), sent in the clear
    # before the certificate's proof (15) and the finish.
    cut = next(k for k, r in enumerate(flight) if r[0] == 22 and r[1] == 16) + 1
    sock.sendall(b"".join(r[2] for r in flight[:cut]))
    return sock, inc, out, obj, b"".join(r[2] for r in flight[cut:])


def half_finish(sock, inc, out, obj, rest):
    sock.sendall(rest)
    while True:
        try:
            obj.do_handshake()
            break
        except ssl.SSLWantReadError:
            chunk = sock.recv(65536)
            if not chunk:
                return False
            inc.write(chunk)
    obj.write(struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 0, 1))
    sock.sendall(out.read())
    got = b""
    while len(got) < 11:
        try:
            got += obj.read(11 - len(got))
        except ssl.SSLWantReadError:
            chunk = sock.recv(65536)
            if not chunk:
                return False
            inc.write(chunk)
    return got[7] == 3


def half(port, ca, cert, key, sources, per, ready, done):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.options |= ssl.OP_NO_TICKET
    ctx.load_verify_locations(ca)
    ctx.load_cert_chain(cert, key)
    # All at once, as many masters would: one after another, the first could
    # reach the gateway's whole-handshake deadline on a busy host before the
    # last one began.
    def try_open(source):
        try:
            return half_open(ctx, port, source)
        except (ssl.SSLError, OSError, StopIteration) as e:
            print(f"not held: {e!r}", flush=True)
            return None

    def try_finish(h):
        try:
            return half_finish(*h)
        except (ssl.SSLError, OSError) as e:
            print(f"not finished: {e!r}", flush=True)
            return False

    wanted = [source for source in sources.split(",") for _ in range(int(per))]
    with concurrent.futures.ThreadPoolExecutor(len(wanted)) as pool:
        held = [h for h in pool.map(try_open, wanted) if h is not None]
        print(f"held {len(held)}", flush=True)
        open(ready, "w").close()
        while not os.path.exists(done):
            time.sleep(0.01)
        finished = sum(pool.map(try_finish, held))
    print(f"finished {finished}", flush=True)


def client_context(ca, cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(ca)
    ctx.load_cert_chain(cert, key)
    return ctx


def one_session(ctx, port, source=None, timeout=TIMEOUT, why=None):
    """A session and one read; True when answered. why, a list, gets the
    reason of a failure."""
    raw = socket.socket()
    raw.settimeout(timeout)
    try:
        if source:
            raw.bind((source, 0))
        raw.connect(("127.0.0.1", int(port)))
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            return read_one(s, 1)
    except (ssl.SSLError, OSError) as e:
        raw.close()
        if why is not None:
            why.append(repr(e))
        return False


def burst(port, ca, cert, key, count):
    ctx = client_context(ca, cert, key)
    gate = threading.Barrier(int(count))

    def go(_):
        gate.wait()
        return one_session(ctx, port)

    with concurrent.futures.ThreadPoolExecutor(int(count)) as pool:
        served = sum(pool.map(go, range(int(count))))
    print(f"served {served}", flush=True)


def storm(port, sources, mode, done):
    sources = sources.split(",")
    held = collections.deque()
    n = 0
    t0 = time.monotonic()
    while not os.path.exists(done):
        s = socket.socket()
        s.settimeout(1.0)
        try:
            s.bind((sources[n % len(sources)], 0))
            s.connect(("127.0.0.1", int(port)))
            if mode == "half":
                s.send(HELLO[:len(HELLO) // 2])
            n += 1
        except OSError:
            s.close()
            continue
        held.append(s)
        if len(held) > 256:
            held.popleft().close()
    print(f"connections {n} seconds {time.monotonic() - t0:.1f}", flush=True)


def operator(port, ca, cert, key, source, interval, done, within="3"):
    ctx = client_context(ca, cert, key)
    waits = []

    def attempt(_):
        t = time.monotonic()
        why = []
        ok = one_session(ctx, port, source, timeout=float(within), why=why)
        if not ok:
            print(f"missed after {(time.monotonic() - t) * 1000:.0f} ms: {why}", flush=True)
        return (time.monotonic() - t) * 1000 if ok else None

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        futures = []
        while not os.path.exists(done):
            futures.append(pool.submit(attempt, 0))
            # How many tries were begun, for a test that waits for them.
            with open(done + ".tries.new", "w") as f:
                f.write(f"{len(futures)}\n")
            os.replace(done + ".tries.new", done + ".tries")
            time.sleep(float(interval))
        waits = [f.result() for f in futures]
    answered = sorted(w for w in waits if w is not None)
    worst = int(answered[-1]) if answered else -1
    median = int(answered[len(answered) // 2]) if answered else -1
    print(f"tries {len(waits)} answered {len(answered)} worst {worst} median {median}", flush=True)


def probe(port, ca, cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(ca)
    ctx.load_cert_chain(cert, key)
    try:
        raw = socket.create_connection(("127.0.0.1", int(port)), timeout=TIMEOUT)
        s = ctx.wrap_socket(raw, server_hostname="localhost")
        print("ok" if read_one(s, 1) else "none", flush=True)
    except ssl.SSLError as e:
        print(f"refused {e.reason}", flush=True)
    except OSError as e:
        print(f"none {e}", flush=True)


def connect_from(source, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.bind((source, 0))
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s


def pester(port, sources, per, done, trickle):
    port = int(port)
    sel = selectors.DefaultSelector()
    conns = {}
    opened = closed = 0

    def open_one(source):
        nonlocal opened
        s = connect_from(source, port)
        conns[s] = [source, 0]
        sel.register(s, selectors.EVENT_READ)
        opened += 1

    for source in sources.split(","):
        for _ in range(int(per)):
            open_one(source)
    next_byte = time.monotonic()
    while not os.path.exists(done):
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                source = conns.pop(s)[0]
                sel.unregister(s)
                s.close()
                closed += 1
                print(f"closed {closed}", flush=True)
                open_one(source)
        if trickle and time.monotonic() >= next_byte:
            next_byte += 0.5
            for s, state in list(conns.items()):
                try:
                    s.send(HELLO[state[1] % len(HELLO):state[1] % len(HELLO) + 1])
                    state[1] += 1
                except (BlockingIOError, OSError):
                    pass
    print(f"connections {opened} closed {closed}", flush=True)


def flood(port, source, done):
    n = 0
    while not os.path.exists(done):
        try:
            s = socket.socket()
            # A queue that is not served holds a connect back: DONE is
            # looked at each second at least.
            s.settimeout(1.0)
            s.bind((source, 0))
            s.connect(("127.0.0.1", int(port)))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            n += 1
        except OSError:
            time.sleep(0.01)
    print(f"connections {n}", flush=True)


def chain(ca_crt, ca_key_path, out, extra, pad=None):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    with open(ca_crt, "rb") as f:
        issuer = x509.load_pem_x509_certificate(f.read())
    with open(ca_key_path, "rb") as f:
        issuer_key = serialization.load_pem_private_key(f.read(), None)
    start = datetime.datetime.utcnow() - datetime.timedelta(days=1)
    end = start + datetime.timedelta(days=30)
    filler = x509.ObjectIdentifier("1.3.6.1.4.1.50316.802.99")

    def build(cn, key, issuer_cert, signer, ca):
        b = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
             .issuer_name(issuer_cert.subject if issuer_cert is not None else
                          x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
             .public_key(key.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(start).not_valid_after(end)
             .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if pad:
            b = b.add_extension(x509.UnrecognizedExtension(filler, bytes([0x04, 0x82]) + struct.pack(">H", int(pad))
                                                           + bytes(int(pad))), critical=False)
        if not ca:
            b = b.add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False),
                                critical=True)
            b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
            b = b.add_extension(x509.UnrecognizedExtension(x509.ObjectIdentifier("1.3.6.1.4.1.50316.802.1"),
                                                           b"\x0c\x08operator"), critical=False)
        return b.sign(signer, hashes.SHA256())

    pems = []
    if pad:
        # Intermediates under the board's CA, the leaf under the last.
        for n in range(int(extra)):
            k = ec.generate_private_key(ec.SECP256R1())
            c = build(f"intermediate {n}", k, issuer, issuer_key, True)
            pems.insert(0, c.public_bytes(serialization.Encoding.PEM))
            issuer, issuer_key = c, k
        key = ec.generate_private_key(ec.SECP256R1())
        leaf = build("test chained operator", key, issuer, issuer_key, False)
    else:
        key = ec.generate_private_key(ec.SECP256R1())
        leaf = build("test long chain operator", key, issuer, issuer_key, False)
        for n in range(int(extra)):
            k = ec.generate_private_key(ec.SECP256R1())
            pems.append(build(f"extra {n}", k, None, k, True).public_bytes(serialization.Encoding.PEM))
    with open(f"{out}.crt", "wb") as f:
        f.write(leaf.public_bytes(serialization.Encoding.PEM) + b"".join(pems))
    ders = [leaf.public_bytes(serialization.Encoding.DER)] + [
        x509.load_pem_x509_certificate(p).public_bytes(serialization.Encoding.DER) for p in pems]
    print(f"certs {len(ders)} bytes {sum(map(len, ders))}", flush=True)
    with open(f"{out}.key", "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "hold":
        hold(*args)
    elif cmd == "half":
        half(*args)
    elif cmd == "trickle":
        pester(*args, trickle=True)
    elif cmd == "silent":
        pester(*args, trickle=False)
    elif cmd == "flood":
        flood(*args)
    elif cmd == "burst":
        burst(*args)
    elif cmd == "storm":
        storm(*args)
    elif cmd == "operator":
        operator(*args)
    elif cmd == "probe":
        probe(*args)
    elif cmd == "chain":
        chain(*args)


if __name__ == "__main__":
    main()
