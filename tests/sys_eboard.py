#!/usr/bin/python3
"""The board build of the gateway on the emulated board (eboard/): Debian's
armhf kernel in qemu-system-arm, with the kernel's own drivers for the
UARTs, the I2C sensor and clock, the watchdog and the LEDs.

sys_eboard.py [GATEWAY] [unittest options and names]   (GATEWAY: build-arm/gateway)

Independent masters on the host: pymodbus over Modbus TCP and over each
RS-485 line (the host ends of the UARTs), tests/tls/tls_client.py over
Modbus/TCP Security. Every wait is for a condition, with a generous bound.
"""
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(REPO / "eboard"))
import eboard  # noqa: E402

from pymodbus.client import ModbusSerialClient, ModbusTcpClient  # noqa: E402

GATEWAY = REPO / "build-arm/gateway"
HOLD_FIRST, HOLD_OFFSET = 40001, 0x0C00
COIL_OFFSET = 0x0000
REF_RADIO_STATE, REF_CLOCK, REF_CLOCK_SET, REF_TEMPERATURE = 40009, 40011, 40020, 40031


def hold(ref):
    return ref - HOLD_FIRST


wait_until = eboard.wait_until


def image_word(fram, ref):
    at = HOLD_OFFSET + 2 * hold(ref)
    return struct.unpack_from("<H", fram, at)[0]


def image_coil(fram, n):
    word = struct.unpack_from("<H", fram, COIL_OFFSET + 2 * ((n - 1) // 16))[0]
    return (word >> ((n - 1) % 16)) & 1


class Board:
    """One emulated board for a test class, its directory removed after."""

    def __init__(self, **kw):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="eboard-test-"))
        self.tls = eboard.make_tls(self.tmp / "tls")
        self.b = eboard.Board(self.tmp / "board", GATEWAY, self.tls, **kw)
        self.b.start(timeout=300)

    def close(self):
        self.b.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def tcp(self):
        c = ModbusTcpClient("127.0.0.1", port=self.b.tcp_port, timeout=3)
        return c if c.connect() else None

    def read_regs(self, ref, count):
        c = self.tcp()
        try:
            r = c.read_holding_registers(hold(ref), count, slave=1)
            return None if r.isError() else list(r.registers)
        finally:
            c.close()

    def write_regs(self, ref, values):
        c = self.tcp()
        try:
            r = c.write_registers(hold(ref), values, slave=1)
            return not r.isError()
        finally:
            c.close()

    def serving(self, timeout=120):
        return wait_until(lambda: self.read_regs(40001, 1) is not None, timeout)


def battery(test, read_regs, write_regs, read_coils, write_coils, base):
    """The round trips every transport is checked with: registers and coils
    written by the master, read back by it and found in the image."""
    values = [(base * 7 + i * 0x1111) & 0xFFFF for i in range(10)]
    test.assertTrue(write_regs(40001 + base, values))
    test.assertEqual(read_regs(40001 + base, 10), values)
    states = [bool((base + i) % 3) for i in range(12)]
    test.assertTrue(write_coils(1 + base, states))
    test.assertEqual(read_coils(1 + base, 12), states)
    return values, states


class OneBoard(unittest.TestCase):
    """The devices, the transports and the resets, on one board."""

    @classmethod
    def setUpClass(cls):
        cls.board = Board()
        assert cls.board.serving(), cls.board.b.console()
        # Port 802 comes up after port 502 (its credentials take a while on
        # this core). Its certificate clock is the board's clock when it
        # first reads it, so the clock test must not move the clock before.
        assert wait_until(lambda: cls.tls_steps(["r3:40001:1"])[0].startswith("handshake ok"), 120), \
            cls.board.b.console()[-3000:]

    @classmethod
    def tls_steps(cls, steps):
        client = cls.board.tls / "clients/operator"
        out = subprocess.run(
            ["/usr/bin/python3", str(HERE / "tls/tls_client.py"), str(cls.board.b.tls_port),
             str(cls.board.tls / "ca.crt"), "--cert", f"{client}.crt", "--key", f"{client}.key", *steps],
            capture_output=True, text=True, timeout=120)
        return out.stdout.split("\n") + [out.stderr]

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def console(self):
        return self.board.b.console()

    def check_in_image(self, base, values, states):
        fram = self.board.b.fram()
        self.assertEqual([image_word(fram, 40001 + base + i) for i in range(len(values))], values)
        self.assertEqual([bool(image_coil(fram, 1 + base + i)) for i in range(len(states))], states)

    def test_round_trips_tcp(self):
        c = self.board.tcp()
        self.addCleanup(c.close)
        v, s = battery(self,
                       lambda r, n: list(c.read_holding_registers(hold(r), n, slave=1).registers),
                       lambda r, vals: not c.write_registers(hold(r), vals, slave=1).isError(),
                       lambda a, n: list(c.read_coils(a - 1, n, slave=1).bits[:n]),
                       lambda a, vals: not c.write_coils(a - 1, vals, slave=1).isError(), 500)
        self.check_in_image(500, v, s)

    def test_round_trips_rs485(self):
        for line in range(1, 5):
            with self.subTest(line=line):
                c = ModbusSerialClient(self.board.b.ptys[line], baudrate=9600, timeout=2)
                self.assertTrue(c.connect())
                self.addCleanup(c.close)

                def retry(f):
                    # The UART's host end loses nothing, but a first request
                    # can meet the line before the gateway has set it up.
                    for _ in range(3):
                        r = f()
                        if not r.isError():
                            return r
                    return r
                base = 1000 + 500 * line
                v, s = battery(
                    self,
                    lambda r, n: list(retry(lambda: c.read_holding_registers(hold(r), n, slave=1)).registers),
                    lambda r, vals: not retry(lambda: c.write_registers(hold(r), vals, slave=1)).isError(),
                    lambda a, n: list(retry(lambda: c.read_coils(a - 1, n, slave=1)).bits[:n]),
                    lambda a, vals: not retry(lambda: c.write_coils(a - 1, vals, slave=1)).isError(), base)
                self.check_in_image(base, v, s)

    def test_round_trips_tls(self):
        lines = self.tls_steps(["w16:44001:7,8,9", "r3:44001:3", "w15:4001:1,0,1", "r1:4001:3"])
        self.assertTrue(lines[0].startswith("handshake ok"), lines)
        self.assertEqual(lines[1:5], ["ok", "ok 7 8 9", "ok", "ok 1 0 1"], lines)
        self.check_in_image(4000, [7, 8, 9], [True, False, True])

    def test_temperature_followed(self):
        for celsius in (42.5, -10.25, 25.0):
            with self.subTest(celsius=celsius):
                self.board.b.set_temperature(celsius)

                def reads():
                    lo, hi = self.board.read_regs(REF_TEMPERATURE, 2)
                    return struct.unpack("<f", struct.pack("<HH", lo, hi))[0] == celsius
                self.assertTrue(wait_until(reads, 30), self.console()[-2000:])

    def test_leds_blink(self):
        seen = {"run": set(), "err": set()}

        def both():
            for led in seen:
                seen[led].add(self.board.b.shell(f"cat /sys/class/leds/{led}/brightness").strip())
            return all(v >= {"0", "1"} for v in seen.values())
        self.assertTrue(wait_until(both, 30, step=0.1), seen)

    def test_radio(self):
        self.assertTrue(wait_until(lambda: self.board.read_regs(REF_RADIO_STATE, 1) == [1], 60))
        # Left in command mode (as by an initialisation cut short), the
        # module is brought back.
        self.board.b.radio.command = True
        self.assertTrue(wait_until(lambda: self.board.read_regs(REF_RADIO_STATE, 1) == [255], 60))
        self.assertTrue(wait_until(lambda: self.board.read_regs(REF_RADIO_STATE, 1) == [1], 120),
                        self.console()[-3000:])

    def set_clock(self, year, month, day, hour, minute, second):
        import datetime
        weekday = (datetime.date(year, month, day).weekday() + 1) % 7
        return self.board.write_regs(REF_CLOCK_SET, [1, year - 2000, month, day, weekday, hour, minute, second])

    def rtc_date(self):
        return self.board.b.shell("cat /sys/class/rtc/rtc0/date").strip()

    def test_clock_setting(self):
        # Reaches the system clock (published in 40011-40017) and the RTC.
        self.assertTrue(self.set_clock(2031, 5, 6, 7, 8, 9))
        self.assertTrue(wait_until(lambda: self.board.read_regs(REF_CLOCK, 3) == [31, 5, 6], 30))
        self.assertTrue(wait_until(lambda: self.rtc_date() == "2031-05-06", 30), self.rtc_date())
        # The DS1338 holds 2000-2099: a later year sets the system clock and
        # leaves the RTC as it was, which the console says.
        said = self.console().count("set rtc0: ")
        self.assertTrue(self.set_clock(2105, 1, 2, 3, 4, 5))
        self.assertTrue(wait_until(lambda: self.board.read_regs(REF_CLOCK, 3) == [105, 1, 2], 30))
        self.assertEqual(self.rtc_date(), "2031-05-06")
        self.assertTrue(wait_until(lambda: self.console().count("set rtc0: ") > said, 10), self.console()[-2000:])
        # Back to the present, for what follows.
        now = time.gmtime()
        self.assertTrue(self.set_clock(now.tm_year, now.tm_mon, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec))
        self.assertTrue(wait_until(lambda: self.rtc_date() == time.strftime("%Y-%m-%d", now), 30))

    def test_z_resets_keep_the_image(self):
        # Last: it resets the board twice. A hung gateway (stopped inside the
        # board) is reset by the real watchdog; a power cut is a kill of
        # QEMU. Every acknowledged write is there after either.
        b = self.board.b
        values = [0xA5A5, 0x5A5A, 0x1234]
        self.assertTrue(self.board.write_regs(47001, values))
        boots = self.console().count("eboard: ready")
        b.shell("kill -STOP $(pidof gateway)")
        self.assertTrue(wait_until(lambda: self.console().count("eboard: ready") > boots, 240, step=1),
                        self.console()[-3000:])
        self.assertTrue(self.board.serving(), self.console()[-3000:])
        self.assertEqual(self.board.read_regs(47001, 3), values)

        values = [0x0BAD, 0xF00D, 0xBEEF]
        self.assertTrue(self.board.write_regs(47001, values))
        b.kill()
        self.assertEqual([image_word(b.fram(), 47001 + i) for i in range(3)], values)
        b.start(timeout=300)
        self.assertTrue(self.board.serving(), self.console()[-3000:])
        self.assertEqual(self.board.read_regs(47001, 3), values)


class NoSensor(unittest.TestCase):
    """A board without its temperature sensor: the read times out in the I2C
    adapter (QEMU's controller gives no NACK), the gateway says so once and
    publishes NaN, and keeps serving."""

    def test_absent_sensor_reads_nan(self):
        board = Board(sensor=False)
        self.addCleanup(board.close)
        self.assertTrue(board.serving())
        self.assertTrue(board.b.wait_console("temperature sensor not answering", 60), board.b.console())

        def nan():
            lo, hi = board.read_regs(REF_TEMPERATURE, 2)
            v = struct.unpack("<f", struct.pack("<HH", lo, hi))[0]
            return v != v
        self.assertTrue(wait_until(nan, 30))
        # The main cycle keeps its pace: the clock moves on.
        first = board.read_regs(REF_CLOCK + 6, 1)
        self.assertTrue(wait_until(lambda: board.read_regs(REF_CLOCK + 6, 1) != first, 10))


if __name__ == "__main__":
    if len(sys.argv) > 1 and os.path.isfile(sys.argv[1]):
        GATEWAY = pathlib.Path(sys.argv.pop(1)).resolve()
    if not GATEWAY.exists():
        print(f"no board gateway at {GATEWAY} (scripts/arm.sh build)", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
