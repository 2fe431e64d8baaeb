#!/usr/bin/python3
"""The board package on the emulated board: an armhf Debian with systemd
(built once and cached, eboard.py image), the package installed with
dpkg -i, the service started by systemd with the unit exactly as shipped
(no GATEWAY_ROOT: the gateway opens the board's device nodes, which the test
image names as the board does), its console lines in the journal, a
restart, the settings file, an upgrade to the same package again, removal.

sys_eboard_package.py [PACKAGE.deb] [unittest options]
    (PACKAGE: build-arm/gateway_*_armhf.deb, scripts/arm.sh package)
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(REPO / "eboard"))
import eboard  # noqa: E402

from pymodbus.client import ModbusTcpClient  # noqa: E402

PACKAGE = None


def wait_until(pred, timeout):
    # Each try runs a command in the board's one processor: twice a second.
    return eboard.wait_until(pred, timeout, step=0.5)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        image = eboard.debian_image()
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="eboard-package-"))
        # The cached image stays as built: the board writes to an overlay.
        root = cls.tmp / "root.qcow2"
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b", str(image), str(root)],
                       check=True)
        # The package reaches the board on a second SD card.
        files = cls.tmp / "files"
        files.mkdir()
        shutil.copy(PACKAGE, files / "gateway.deb")
        xfer = cls.tmp / "xfer.img"
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-d", str(files), str(xfer), "64M"], check=True)
        # The system's console on the spare UART: the shell's UART carries
        # the shell alone, not the service's console lines.
        cls.b = eboard.Board(cls.tmp / "board", None, disks=[root, xfer], append=eboard.ROOT_APPEND,
                             system_console=6)
        cls.b.ready_line = "eboard: system up"
        cls.b.start(timeout=600)
        cls.sh("mkdir -p /mnt/x && mount -o ro /dev/mmcblk1 /mnt/x")

    @classmethod
    def tearDownClass(cls):
        cls.b.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def sh(cls, command, timeout=600):
        return cls.b.shell(command, timeout=timeout)

    def active_pid(self):
        out = self.sh("systemctl show -p ActiveState -p MainPID gateway")
        state = dict(l.split("=", 1) for l in out.split("\n") if "=" in l)
        return int(state["MainPID"]) if state.get("ActiveState") == "active" and state["MainPID"] != "0" else 0

    def journal(self):
        return self.sh("journalctl -b -u gateway --no-pager -o cat")

    def modbus(self, write=None):
        """Registers 47001-47003 (after writing them), or None when port 502
        does not answer. QEMU's forwarding accepts on the host whether or not
        the board listens: a closed port shows as a connection ended at once."""
        c = ModbusTcpClient("127.0.0.1", port=self.b.tcp_port, timeout=3)
        try:
            if not c.connect():
                return None
            if write is not None:
                if c.write_registers(7000, write, slave=1).isError():
                    return None
            r = c.read_holding_registers(7000, 3, slave=1)
            return None if r.isError() else list(r.registers)
        except Exception:
            return None
        finally:
            c.close()

    def test_install_restart_settings_upgrade_remove(self):
        out = self.sh("dpkg -i /mnt/x/gateway.deb; echo status=$?")
        self.assertIn("status=0", out)
        # Enabled and started by the package's scripts, under the shipped unit.
        self.assertEqual(self.sh("systemctl is-enabled gateway"), "enabled")
        self.assertTrue(wait_until(self.active_pid, 60), self.sh("systemctl status gateway --no-pager"))
        self.assertIn("DevicePolicy=closed", self.sh("systemctl cat gateway"))
        # Every device of the unit's DeviceAllow= lines opened: the journal
        # has the gateway's own lines and none of a refused open.
        self.assertTrue(wait_until(lambda: "rs485-4 open device successful." in self.journal(), 60),
                        self.journal())
        journal = self.journal()
        for bad in ("open fram failed", "watchdog open", "Operation not permitted", "I/O error"):
            self.assertNotIn(bad, journal)
        self.assertTrue(wait_until(lambda: self.modbus([11, 22, 33]) == [11, 22, 33], 60))

        # A restart: a new process, the image kept.
        pid = self.active_pid()
        self.sh("systemctl restart gateway")
        self.assertTrue(wait_until(lambda: self.active_pid() not in (0, pid), 60))
        self.assertTrue(wait_until(lambda: self.modbus() == [11, 22, 33], 60))

        # The settings file: plain Modbus TCP off, then back.
        self.sh("echo GATEWAY_TCP_PORT=off >>/etc/default/gateway; systemctl restart gateway")
        self.assertTrue(wait_until(lambda: "modbus tcp off: GATEWAY_TCP_PORT=off" in self.journal(), 60))
        self.assertIsNone(self.modbus())
        self.sh("sed -i '/^GATEWAY_TCP_PORT=off$/d' /etc/default/gateway; systemctl restart gateway")
        self.assertTrue(wait_until(lambda: self.modbus() == [11, 22, 33], 60))

        # An upgrade to the same package: restarted, the settings file kept.
        self.sh("echo '#GATEWAY_TLS_PORT=8802 kept' >>/etc/default/gateway")
        pid = self.active_pid()
        self.assertIn("status=0", self.sh("dpkg -i /mnt/x/gateway.deb </dev/null; echo status=$?"))
        self.assertTrue(wait_until(lambda: self.active_pid() not in (0, pid), 60))
        self.assertIn("kept", self.sh("cat /etc/default/gateway"))
        self.assertTrue(wait_until(lambda: self.modbus() == [11, 22, 33], 60))

        # Removal stops the service and takes the program; purge the rest.
        # The watchdog stays armed when the gateway ends (docs/board.md, "The
        # watchdog"), so a board left without it resets 15 s later: as a site
        # removing the package would, a shell loop here takes the device once
        # the gateway lets it go, and feeds it.
        self.sh("setsid sh -c 'until sh -c \"exec 3>/dev/watchdog; while :; do printf k >&3; sleep 1; done\"; "
                "do sleep 0.2; done' </dev/null >/dev/null 2>&1 & true")
        self.assertIn("status=0", self.sh("dpkg -r gateway; echo status=$?"))
        self.assertEqual(self.sh("systemctl is-active gateway"), "inactive")
        self.assertIn("gone", self.sh("test -e /usr/sbin/gateway || echo gone"))
        self.assertIsNone(self.modbus())
        self.assertIn("status=0", self.sh("dpkg -P gateway; echo status=$?"))
        self.assertIn("gone", self.sh("test -e /etc/default/gateway || echo gone"))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1].endswith(".deb"):
        PACKAGE = pathlib.Path(sys.argv.pop(1)).resolve()
    else:
        found = sorted((REPO / "build-arm").glob("gateway_*_armhf.deb"))
        PACKAGE = found[-1] if found else None
    if PACKAGE is None or not PACKAGE.exists():
        print("no board package (scripts/arm.sh package)", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
