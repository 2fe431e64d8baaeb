#!/usr/bin/env python3
"""Writes the seed corpus, corpus/<target>/<case>: the worked examples of the
protocol and the bad inputs a master or a line may send. Re-run after editing;
findings that were fixed are kept as files of their own (regress-*)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])  # low byte first on the line


def req(unit, fc, a, q, tail=b""):
    return bytes([unit, fc]) + struct.pack(">HH", a, q) + tail


def wr_coils(a, q, count=None, data=None):
    nbytes = (q + 7) // 8
    data = bytes([0xA5] * nbytes) if data is None else data
    return req(1, 15, a, q, bytes([nbytes if count is None else count]) + data)


def wr_regs(a, q, count=None, data=None):
    data = b"".join(struct.pack(">H", 0x1000 + i) for i in range(q)) if data is None else data
    return req(1, 16, a, q, bytes([(2 * q if count is None else count) & 0xFF]) + data)


# Requests from the unit byte on, as the PDU processor receives them.
PDU = {
    "read-hold-107x3": bytes.fromhex("11 03 00 6B 00 03"),
    "read-hold-1": bytes.fromhex("01 03 00 00 00 01"),
    "read-coils-q0": bytes.fromhex("07 01 00 00 00 00"),
    "read-coils-q9": req(1, 1, 0, 9),
    "read-coils-q2000": req(1, 1, 0, 2000),
    "read-coils-q2001": req(1, 1, 0, 2001),
    "read-coils-q2040": req(1, 1, 0, 2040),
    "read-coils-q2041": req(1, 1, 0, 2041),
    "read-coils-q2048": req(1, 1, 0, 2048),
    "read-coils-q2049": req(1, 1, 0, 2049),
    "read-coils-qffff": req(1, 1, 0xFFFF, 0xFFFF),
    "read-coils-at-4095": req(1, 1, 4095, 16),
    "read-inputs-q0": req(1, 2, 0, 0),
    "read-inputs-q2049": req(1, 2, 65530, 2049),
    "read-hold-q0": req(1, 3, 0, 0),
    "read-hold-q125": req(1, 3, 0, 125),
    "read-hold-q126": req(1, 3, 0, 126),
    "read-hold-q127": req(1, 3, 0, 127),
    "read-hold-q128": req(1, 3, 0, 128),
    "read-hold-q200": req(1, 3, 0, 200),
    "read-hold-at-9999": req(1, 3, 9999, 4),
    "read-hold-wraps": req(1, 3, 65534, 4),
    "read-input-q0": req(1, 4, 0, 0),
    "read-input-q126": req(1, 4, 1020, 126),
    "read-input-at-1023": req(1, 4, 1023, 2),
    "write-coil-on": req(1, 5, 3, 0xFF00),
    "write-coil-off": req(1, 5, 3, 0x0000),
    "write-coil-1234": req(1, 5, 3, 0x1234),
    "write-hold": req(1, 6, 19, 0x1234),
    "write-hold-outside": req(1, 6, 9999, 1),
    "write-coils-q10": wr_coils(0, 10),
    "write-coils-q0": wr_coils(0, 0),
    "write-coils-q1968": wr_coils(0, 1968),
    "write-coils-q1969": wr_coils(0, 1969),
    "write-coils-count-small": wr_coils(0, 16, count=1),
    "write-coils-count-big": wr_coils(0, 8, count=9),
    "write-coils-data-short": wr_coils(0, 16, data=b"\xff"),
    "write-coils-wraps": wr_coils(65530, 12),
    "write-regs-q2": wr_regs(0, 2),
    "write-regs-q0": wr_regs(0, 0),
    "write-regs-q123": wr_regs(0, 123),
    "write-regs-q124": wr_regs(0, 124),
    "write-regs-count-odd": wr_regs(0, 3, count=5),
    "write-regs-data-short": wr_regs(0, 4, data=b"\x00\x01\x00"),
    "write-regs-at-65535": wr_regs(65535, 2),
    "write-regs-qffff": wr_regs(0, 0xFFFF, data=b"\x00\x01"),
    "unit-0": req(0, 3, 0, 1),
    "unit-255": req(255, 3, 0, 1),
    "fc0": req(1, 0, 0, 1),
    "fc7": req(1, 7, 0, 1),
    "fc17": req(1, 17, 0, 1),
    "fc43": bytes.fromhex("01 2B 0E 01 00"),
    "fc89": req(1, 0x89, 0, 1),
    "empty": b"",
    "unit-only": b"\x01",
    "fc-only": b"\x01\x03",
    "short-5": bytes.fromhex("01 03 00 00 00"),
    "short-write-coil": bytes.fromhex("01 05 00 00 FF"),
    "short-write-coils": bytes.fromhex("01 0F 00 00 00 08"),
    "short-write-regs": bytes.fromhex("01 10 00 00 00 01 02 00"),
}


def mbap(pdu, tid=1, pid=0, length=None):
    return struct.pack(">HHH", tid, pid, len(pdu) if length is None else length) + pdu


# The TCP stream target reads records: an operation byte (connection in bits
# 0-1, what happens in bits 2-4) and its arguments.
def feed(conn, data):  # bytes arrive, as much as there is room for
    return bytes([conn]) + struct.pack(">H", len(data)) + data


def recv(conn, data):  # a receive straight into the room
    return bytes([4 | conn]) + struct.pack(">H", len(data)) + data


def send_part(conn, n):
    return bytes([8 | conn, n])


def drain(conn):
    return bytes([12 | conn])


def reopen(conn):
    return bytes([16 | conn])


def one_round(data, room):
    return bytes([20]) + struct.pack(">HH", len(data), room) + data


READ3 = bytes.fromhex("00 01 00 00 00 06 11 03 00 6B 00 03")
READ1 = mbap(req(1, 3, 0, 1), tid=2)
BIG = mbap(req(1, 3, 0, 127), tid=3)

TCP = {
    "read-hold-107x3": feed(0, READ3),
    "two-in-one": feed(0, READ3 + READ1),
    "protocol-1234": feed(0, mbap(req(1, 3, 0, 1), pid=0x1234)),
    "fc43": feed(0, mbap(bytes.fromhex("01 2B 0E 01 00"))),
    "unit-0-255": feed(0, mbap(req(0, 3, 0, 1)) + mbap(req(255, 3, 0, 1))),
    "write-coil-1234": feed(0, mbap(req(1, 5, 0, 0x1234)) + READ1),
    "unknown-then-valid": feed(0, mbap(req(1, 43, 0, 0)) + READ1),
    "pdu-short": feed(0, mbap(b"\x01\x03") + READ1),
    "write-regs-short": feed(0, mbap(wr_regs(0, 4, data=b"\x00\x01")) + READ1),
    "split-interleaved": feed(0, READ3[:5]) + feed(1, READ1) + feed(0, READ3[5:9])
    + feed(2, READ1) + feed(0, READ3[9:]),
    "byte-by-byte": b"".join(recv(1, bytes([b])) for b in READ3),
    "many-big-reads": feed(0, BIG * 80),
    "many-small-reads": feed(0, READ1 * 85),
    "send-in-pieces": feed(0, BIG + BIG) + send_part(0, 10) + feed(0, READ1)
    + send_part(0, 200) + send_part(0, 255) + drain(0) + feed(0, READ1),
    "close-mid-frame": feed(3, READ3[:7]) + reopen(3) + feed(3, READ3),
    "one-round": one_round(READ3 + READ1 + BIG, 300),
    "one-round-no-room": one_round(BIG * 4, 270),
}
for n in (0, 1, 2, 253, 254, 255, 1018, 1019, 65535):
    TCP["mbap-len-%d" % n] = feed(0, mbap(req(1, 3, 0, 1), length=n) + READ1) + feed(1, READ1)
TCP["mbap-len-1018-whole"] = feed(0, mbap(wr_regs(0, 505) + b"\x00"))


# The RTU line target: a speed byte, then records of a gap in microseconds, a
# flag byte (1: append the CRC, 2: the line was seen quiet, 4: one byte per
# read) and the bytes.
QUIET, ADD_CRC, BYTEWISE = 2, 1, 4
SILENT = 5000  # above 3.5 characters at 9600 baud


def rec(data, gap=SILENT, flags=QUIET):
    out = b""
    while True:  # one record holds at most 255 bytes
        out += struct.pack(">HBB", gap, flags, min(len(data), 255)) + data[:255]
        data = data[255:]
        if not data:
            return out
        gap, flags = 0, flags & ~QUIET


def line(*records, speed=3):
    return bytes([speed]) + b"".join(records)


GOOD = bytes.fromhex("01 03 00 00 00 01 84 0A")
BAD_BIT = bytes.fromhex("01 03 00 00 00 03 84 0A")

RTU = {
    "read-hold-1": line(rec(GOOD), rec(b"")),
    "station-22": line(rec(req(0x22, 3, 0, 1), flags=QUIET | ADD_CRC)),
    "one-bit-changed": line(rec(BAD_BIT), rec(b""), rec(GOOD)),
    "three-bytes": line(rec(b"\x01\x03\x00"), rec(b""), rec(GOOD)),
    "unsupported-fc": line(rec(req(1, 43, 0, 1), flags=QUIET | ADD_CRC), rec(b"")),
    "fc89": line(rec(req(1, 0x89, 0, 1), flags=QUIET | ADD_CRC), rec(b"")),
    "two-in-one-read": line(rec(GOOD + GOOD)),
    "split-short-gap": line(rec(GOOD[:3]), rec(GOOD[3:], gap=1000, flags=0)),
    "split-long-gap": line(rec(GOOD[:3]), rec(GOOD[3:]), rec(b""), rec(GOOD)),
    "byte-by-byte": line(rec(GOOD, flags=QUIET | BYTEWISE)),
    "stray-then-good": line(rec(b"\x55" + GOOD), rec(b""), rec(GOOD)),
    "bad-crc-then-good": line(rec(BAD_BIT), rec(GOOD, gap=200, flags=0), rec(b""), rec(GOOD)),
    "overlong": line(rec(bytes(range(256)) + bytes(64)), rec(b""), rec(GOOD)),
    "write-coil-1234": line(rec(req(1, 5, 0, 0x1234), flags=QUIET | ADD_CRC), rec(GOOD)),
    "write-coils": line(rec(wr_coils(0, 10), flags=QUIET | ADD_CRC)),
    "write-coils-count-small": line(rec(wr_coils(0, 16, count=1), flags=QUIET | ADD_CRC), rec(b"")),
    "write-regs": line(rec(wr_regs(0, 2), flags=QUIET | ADD_CRC)),
    "write-regs-q123": line(rec(wr_regs(0, 123), flags=QUIET | ADD_CRC)),
    "write-regs-q124": line(rec(wr_regs(0, 124), flags=QUIET | ADD_CRC), rec(b"")),
    "write-regs-count-255": line(rec(wr_regs(0, 3, count=255), flags=QUIET | ADD_CRC), rec(b"")),
    "read-coils-q0": line(rec(req(1, 1, 0, 0), flags=QUIET | ADD_CRC)),
    "read-coils-q2049": line(rec(req(1, 1, 0, 2049), flags=QUIET | ADD_CRC)),
    "read-hold-q128": line(rec(req(1, 3, 0, 128), flags=QUIET | ADD_CRC)),
    "read-hold-107x3": line(rec(bytes.fromhex("11 03 00 6B 00 03 76 87"))),
    "held-then-rest": line(rec(GOOD[:3]), rec(GOOD[3:], gap=10000)),
    "held-then-whole": line(rec(GOOD[:3]), rec(GOOD, gap=10000), rec(b"")),
    "held-then-junk": line(rec(GOOD[:3]), rec(b"\x55\x55", gap=10000), rec(b"", gap=60000), rec(GOOD)),
    "held-expires": line(rec(GOOD[:3]), rec(b"", gap=4000), rec(b"", gap=60000), rec(GOOD)),
    "held-overlong": line(rec(GOOD[:5]), rec(b"", gap=4000), rec(bytes(300), gap=1000, flags=0), rec(b""), rec(GOOD)),
    "fast-line": line(rec(GOOD, gap=1800), rec(GOOD, gap=1800), speed=7),
    "slow-line": line(rec(GOOD, gap=40000), rec(GOOD[:4], gap=40000), rec(GOOD[4:], gap=20000, flags=0), speed=0),
}


# The radio target: a selector byte, then either a received frame (selector
# even; its upper bits pick zb_tx_AT's output room, 3 bytes a step) or five
# module replies of a supervisor pass (selector odd), each with a length byte
# in front (0: 256 plus the next byte).
def zb_frame(data):
    return bytes([0x7E]) + struct.pack(">H", len(data)) + data + bytes([0xFF - sum(data) & 0xFF])


def replies(*rs):
    rs = list(rs) + [b"?"] * (5 - len(rs))
    out = b"\x01"
    for r in rs:
        out += bytes([len(r)]) if 0 < len(r) < 256 else bytes([0, len(r) - 256])
        out += r
    return out


AP_OK = bytes.fromhex("7E 00 05 88 01 41 50 00 E5")
AP_FRAME = bytes.fromhex("7E 00 05 08 01 41 50 01 64")
AP_STATUS1 = zb_frame(bytes.fromhex("88 01 41 50 01"))
OTHER_CMD = zb_frame(bytes.fromhex("88 01 41 42 00"))

ZB = {
    "ap-ok": b"\x06" + AP_OK,
    "ap-frame": b"\x06" + AP_FRAME,
    "ap-ok-with-data": b"\x00" + zb_frame(bytes.fromhex("88 01 41 50 00 01 02")),
    "ap-ok-short-length": b"\x00" + zb_frame(bytes.fromhex("88 01 41 50")) + b"\x00",
    "ap-outside-frame": b"\x00" + zb_frame(b"\x88") + b"AP\x00",
    "ap-ok-cut": b"\x00" + AP_OK[:8],
    "ap-ok-bad-sum": b"\x00" + AP_OK[:8] + b"\xE6",
    "length-0": b"\x00" + bytes.fromhex("7E 00 00 00 FF"),
    "length-ffff": b"\x00" + bytes.fromhex("7E FF FF 88 01"),
    "length-past-end": b"\x00" + bytes.fromhex("7E 00 FC 88 01 41 50 00"),
    "wrong-start": b"\x00" + bytes.fromhex("7F 00 05 88 01 41 50 00 E5"),
    "start-only": b"\x00\x7E",
    "type-0": b"\x00" + zb_frame(b"\x00\x01"),
    "ok-text": b"\x00OK\rOK\rOK\rOK\r",
    "cmd-254": bytes([2 * 87]) + bytes(254),
    "cmd-255-no-room": bytes([2 * 87]) + bytes(255),
    "cmd-256": bytes([254]) + bytes(256),
    "pass-answered": replies(AP_OK),
    "pass-second-attempt": replies(b"\x7E", AP_OK),
    "pass-status-1": replies(AP_STATUS1, AP_STATUS1, b"OK\r", b"OK\rOK\rOK\rOK\r", b"OK\r"),
    "pass-other-cmd": replies(OTHER_CMD, OTHER_CMD, b"OK\r", b"OK\rOK\rOK\rOK\r", b"OK\r"),
    "pass-escape-refused": replies(b"?", b"?", b"ER\r", b"OK\rOK\rOK\rOK\r", b"OK\r"),
    "pass-init-half": replies(b"?", b"?", b"OK\r", b"OK\rOK\r", b"OK\r"),
    "pass-init-more": replies(b"?", b"?", b"OK\rmore", b"OK\rOK\rOK\rOK\rmore", b"OK\rmore"),
    "pass-full-buffer": replies(AP_OK + bytes(247), bytes(256), b"OK\r" + bytes(253), b"OK\rOK\rOK\rOK\r" + bytes(244)),
    "pass-overlong": replies(AP_OK + bytes(300), b"OK\r" * 90, b"OK\r" * 90, b"OK\rOK\rOK\rOK\r" * 25),
}


def tlv(tag, value):
    n = len(value)
    head = bytes([n]) if n < 128 else bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + head + value


ROLE_OID = bytes([0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0x89, 0x0C, 0x86, 0x22, 0x01])
KEY_USAGE = tlv(0x30, tlv(0x06, b"\x55\x1d\x0f") + tlv(0x01, b"\xff") + tlv(0x04, tlv(0x03, b"\x07\x80")))
EXT_KEY_USAGE = tlv(0x30, tlv(0x06, b"\x55\x1d\x25") + tlv(0x04, tlv(0x30, tlv(0x06, b"\x2b\x06\x01\x05\x05\x07\x03\x02"))))


def role_ext(role, tag=0x0C, critical=False):
    flag = tlv(0x01, b"\xff") if critical else b""
    return tlv(0x30, tlv(0x06, ROLE_OID) + flag + tlv(0x04, tlv(tag, role)))


# Certificate extensions (the SEQUENCE after the [3] tag).
ROLE = {
    "empty": b"",
    "no-extensions": tlv(0x30, b""),
    "operator": tlv(0x30, KEY_USAGE + EXT_KEY_USAGE + role_ext(b"operator")),
    "viewer-first": tlv(0x30, role_ext(b"viewer") + KEY_USAGE),
    "critical": tlv(0x30, role_ext(b"operator", critical=True)),
    "printable": tlv(0x30, role_ext(b"operator", tag=0x13)),
    "two-roles": tlv(0x30, role_ext(b"viewer") + role_ext(b"operator")),
    "long-role": tlv(0x30, role_ext(b"r" * 65)),
    "no-role": tlv(0x30, KEY_USAGE + EXT_KEY_USAGE),
    "long-form": tlv(0x30, KEY_USAGE * 12 + role_ext(b"operator")),
    "cut": tlv(0x30, role_ext(b"operator"))[:-3],
}


def rules_case(text, *requests):
    out = text.encode() + b"\x00"
    for role, command in requests:
        out += bytes([role, len(command)]) + command
    return out


RULES = {
    "vboard": rules_case("# roles\noperator read * *\noperator write * *\nviewer read * *\n",
                         (0, req(1, 6, 100, 1)), (1, req(1, 6, 100, 1)), (1, req(1, 3, 0, 125)), (0xFF, req(1, 3, 0, 1))),
    "ranges": rules_case("viewer read 3,4 40001-40100,30001-30010\nviewer read 1 1-16\n"
                         "clock write 16 40020-40027 # the clock\r\n",
                         (0, req(1, 3, 99, 2)), (1, req(1, 16, 19, 8, b"\x10" + bytes(16))), (0, b"\x01\x03")),
    "bad-line": rules_case("viewer read 3 40001\nviewer rw 3 *\n"),
    "tabs": rules_case("\tviewer\tread\t3\t40001-40002\n\n#\n", (0, req(1, 3, 0, 2))),
    "every-code": rules_case("a read 1,2,3,4 1-9999,10001-19999,30001-39999,40001-49999\nb write 5,6,15,16 1,40001\n",
                             (0, req(1, 2, 0, 1)), (1, req(1, 5, 0, 0xFF00)), (1, req(1, 8, 0, 0))),
}


def write(target, cases):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in cases.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("pdu", PDU)
    write("tcp", TCP)
    write("rtu", RTU)
    write("zb", ZB)
    write("role", ROLE)
    write("rules", RULES)
