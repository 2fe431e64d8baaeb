#!/usr/bin/python3
"""The emulated board: the board build of the gateway on Debian's own armhf
kernel in qemu-system-arm (an i.MX7D SABRE machine), with the kernel's real
drivers for the UARTs, the I2C sensor and clock, the watchdog and the LEDs.

  eboard.py prepare            fetch the kernel and BusyBox, build the tree
  eboard.py run [options]      boot the board with the gateway, print where
                               to connect, stop on Ctrl-C or SIGTERM
  eboard.py ctl DIR COMMAND    drive a running board (see CONTROL below)

The kernel and its tools come from Debian (apt-get download, armhf through
multiarch) into the cache (EBOARD_CACHE, default /var/cache/gateway-eboard
for root, ~/.cache/gateway-eboard otherwise).
"""

import argparse
import json
import os
import pathlib
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent
MACHINE = "mcimx7d-sabre"
RAM = 512 * 1024 * 1024
# The register image sits in the top 128 KiB of RAM (board.dtsi).
FRAM_AT = RAM - 0x20000
FRAM_SIZE = 131072

# Drivers the board needs, loaded in this order; their dependencies first.
MODULES = [
    "gpio-mxc", "i2c-imx", "i2c-dev", "imx2_wdt", "leds-gpio",
    "smsc", "fec",
    # The SD card and its file system, for the Debian image.
    "sdhci-esdhc-imx", "crc32c_generic", "ext4",
]


def cache_dir():
    env = os.environ.get("EBOARD_CACHE")
    if env:
        return pathlib.Path(env)
    if os.geteuid() == 0:
        return pathlib.Path("/var/cache/gateway-eboard")
    return pathlib.Path.home() / ".cache/gateway-eboard"


def say(*a):
    print("eboard:", *a, flush=True)


def die(msg):
    print("eboard:", msg, file=sys.stderr, flush=True)
    sys.exit(1)


def wait_until(pred, timeout, step=0.2):
    """pred's first true value within timeout seconds, polled every step
    seconds (a pred that raises counts as false); None when there was none."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            v = pred()
            if v:
                return v
        except Exception:
            pass
        time.sleep(step)
    return None


# --- the kernel, BusyBox and the device tree -----------------------------------

def apt_armhf():
    """apt-get and apt-cache for armhf packages, with package lists of their
    own in the cache made from the host's Debian sources: the host's apt
    configuration (its architectures included) is not changed."""
    root = cache_dir() / "apt"
    for d in ("lists/partial", "cache/archives/partial"):
        (root / d).mkdir(parents=True, exist_ok=True)
    opts = ["-o", "APT::Architecture=armhf", "-o", "APT::Architectures=armhf",
            "-o", f"Dir::State::Lists={root / 'lists'}", "-o", f"Dir::Cache={root / 'cache'}",
            "-o", "Dir::State::status=/dev/null"]
    stamp = root / "updated"
    # Lists a day old are fetched again: a security update moves the ABI.
    if not stamp.exists() or time.time() - stamp.stat().st_mtime > 86400:
        for attempt in range(3):
            r = subprocess.run(["apt-get", "-q", *opts, "update"], capture_output=True, text=True)
            if r.returncode == 0:
                stamp.touch()
                break
            time.sleep(5)
        else:
            die("apt-get update (armhf lists) failed:\n" + r.stdout[-2000:] + r.stderr[-2000:])
    return opts


def resolve_kernel_package(opts):
    """linux-image-armmp names the current ABI's package (it changes with
    security updates, so it is looked up, never written down)."""
    out = subprocess.run(["apt-cache", *opts, "depends", "linux-image-armmp"], capture_output=True, text=True)
    m = re.search(r"Depends:\s*(linux-image-[0-9][^\s:]*-armmp)", out.stdout)
    if not m:
        die("no armhf kernel package known to apt:\n" + out.stderr)
    return m.group(1)


def download(pkg, into, opts):
    into.mkdir(parents=True, exist_ok=True)
    have = list(into.glob(pkg + "_*_armhf.deb"))
    if have:
        return have[0]
    r = subprocess.run(["apt-get", "-q", *opts, "download", pkg], cwd=into, capture_output=True, text=True)
    have = list(into.glob(pkg + "_*_armhf.deb"))
    if r.returncode != 0 or not have:
        die(f"apt-get download {pkg} failed:\n{r.stderr}")
    return have[0]


def module_index(tree):
    index = {}
    for p in tree.glob("lib/modules/*/kernel/**/*.ko"):
        index[p.stem.replace("-", "_")] = p
    return index


def module_depends(path):
    m = re.search(rb"depends=([^\x00]*)\x00", path.read_bytes())
    return [d for d in (m.group(1).decode().split(",") if m else []) if d]


def prepare():
    """Fetches what the board needs into the cache; returns its directory.
    Built again for a new kernel package (the ABI changes with security
    updates), a new module list or a changed board.dtsi."""
    cache = cache_dir()
    opts = apt_armhf()
    kpkg = resolve_kernel_package(opts)
    out = cache / kpkg
    stamp = "\n".join([kpkg, ",".join(MODULES), (HERE / "board.dtsi").read_text()])
    if (out / "done").exists() and (out / "done").read_text() == stamp:
        return out
    debs = cache / "debs"
    kdeb = download(kpkg, debs, opts)
    bdeb = download("busybox-static", debs, opts)
    tmp = pathlib.Path(tempfile.mkdtemp(dir=cache))
    try:
        subprocess.run(["dpkg-deb", "-x", str(kdeb), str(tmp / "k")], check=True)
        subprocess.run(["dpkg-deb", "-x", str(bdeb), str(tmp / "b")], check=True)
        (tmp / "out/modules").mkdir(parents=True)
        shutil.copy(next((tmp / "k/boot").glob("vmlinuz-*")), tmp / "out/vmlinuz")
        shutil.copy(tmp / "b/bin/busybox", tmp / "out/busybox")
        # The modules, each after what it depends on.
        index = module_index(tmp / "k")
        order = []

        def add(name):
            key = name.replace("-", "_")
            if key in order or key not in index:
                return
            for d in module_depends(index[key]):
                add(d)
            order.append(key)
        for m in MODULES:
            if m.replace("-", "_") not in index:
                die(f"module {m} missing from {kpkg}")
            add(m)
        for key in order:
            shutil.copy(index[key], tmp / f"out/modules/{key}.ko")
        (tmp / "out/modules/order").write_text("\n".join(order) + "\n")
        # The SABRE board's tree with the gateway board's additions.
        dtb = next((tmp / "k/usr/lib").glob("linux-image-*/imx7d-sdb.dtb"))
        dts = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", str(dtb)],
                             check=True, capture_output=True, text=True).stdout
        dts += "\n" + (HERE / "board.dtsi").read_text()
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", str(tmp / "out/board.dtb"), "-"],
                       input=dts, text=True, check=True)
        (tmp / "out/done").write_text(stamp)
        if out.exists():
            shutil.rmtree(out)
        (tmp / "out").rename(out)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return out


# --- the initramfs ----------------------------------------------------------------

def cpio_newc(entries):
    """A newc archive of (name, mode, data-or-link-target) entries."""
    out = bytearray()
    ino = 1

    def rec(name, mode, data):
        nonlocal ino
        nb = name.encode() + b"\0"
        hdr = "070701" + "".join(f"{v:08X}" for v in (
            ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(nb), 0))
        ino += 1
        out.extend(hdr.encode() + nb)
        out.extend(b"\0" * ((4 - len(out) % 4) % 4))
        out.extend(data)
        out.extend(b"\0" * ((4 - len(out) % 4) % 4))
    for name, mode, data in entries:
        rec(name, mode, data)
    rec("TRAILER!!!", 0, b"")
    return bytes(out)


def build_initramfs(tree, gateway, tls_dir, dest):
    d = stat.S_IFDIR | 0o755
    f = stat.S_IFREG | 0o755
    r = stat.S_IFREG | 0o644
    entries = [(n, d, b"") for n in ("bin", "dev", "proc", "sys", "tmp", "run", "lib", "lib/modules",
                                    "usr", "usr/sbin", "etc", "etc/gateway", "etc/gateway/tls")]
    entries.append(("init", f, (HERE / "init.sh").read_bytes()))
    entries.append(("bin/busybox", f, (tree / "busybox").read_bytes()))
    if gateway:
        entries.append(("usr/sbin/gateway", f, gateway.read_bytes()))
    for m in sorted((tree / "modules").iterdir()):
        entries.append((f"lib/modules/{m.name}", r, m.read_bytes()))
    if tls_dir:
        for n in ("ca.crt", "server.crt", "server.key", "roles.conf"):
            p = pathlib.Path(tls_dir) / n
            if p.exists():
                entries.append((f"etc/gateway/tls/{n}", 0o100600 if n.endswith(".key") else r, p.read_bytes()))
    dest.write_bytes(cpio_newc(entries))


# --- ports -------------------------------------------------------------------------

PORT_LOCKS = pathlib.Path(tempfile.gettempdir()) / "gateway-test-ports"
_held = []


def free_port():
    """A port below the ephemeral range, free now and claimed (by a lock
    file held for this process's life) by no other board or test."""
    import fcntl
    import random
    PORT_LOCKS.mkdir(exist_ok=True)
    rng = random.Random(os.getpid() ^ int(time.time() * 1000))
    while True:
        port = rng.randint(10000, 29999)
        fd = os.open(PORT_LOCKS / str(port), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            os.close(fd)
            continue
        finally:
            s.close()
        _held.append(fd)
        return port


# --- QMP ------------------------------------------------------------------------

class Qmp:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(str(path))
        self.buf = b""
        self.events = []
        self.lock = threading.Lock()
        self._read()  # greeting
        self.cmd("qmp_capabilities")

    def _read(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("QMP closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def cmd(self, name, **args):
        with self.lock:
            msg = {"execute": name}
            if args:
                msg["arguments"] = args
            self.sock.sendall(json.dumps(msg).encode() + b"\n")
            while True:
                r = self._read()
                if "event" in r:
                    self.events.append(r["event"])
                    continue
                if "error" in r:
                    raise RuntimeError(f"{name}: {r['error'].get('desc')}")
                return r.get("return")


# --- the radio module ------------------------------------------------------------------

class Radio(threading.Thread):
    """The ZigBee radio module on the host end of ttymxc5: AT command mode
    ("+++" after a second's silence; each line "OK\\r"; ATCN leaves) and API
    frames (an AT-command frame 0x08 answered by 0x88, status 0). Mode
    "silent" answers nothing; command set makes it a module left in command
    mode; a pulse of its reset line (reset()) brings it out."""

    def __init__(self, path, mode="ok"):
        super().__init__(daemon=True)
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        import tty
        tty.setraw(self.fd)
        self.mode = mode
        self.command = False
        self.stopping = False

    def send(self, data):
        try:
            os.write(self.fd, data)
        except OSError:
            pass  # the board is gone: its end of the line with it

    def reset(self):
        """A pulse of its reset line: the module starts again as at power-up,
        out of command mode."""
        self.command = False

    def run(self):
        buf = b""
        last = time.monotonic()
        while not self.stopping:
            r, _, _ = select.select([self.fd], [], [], 0.2)
            if not r:
                if buf == b"+++" and not self.command and time.monotonic() - last >= 0.5 and self.mode != "silent":
                    self.command = True
                    self.send(b"OK\r")
                    buf = b""
                continue
            try:
                got = os.read(self.fd, 256)
            except OSError:
                time.sleep(0.2)
                continue
            last = time.monotonic()
            buf += got
            if self.mode == "silent":
                buf = b""
                continue
            buf = self.serve(buf)
        os.close(self.fd)

    def serve(self, buf):
        while True:
            if buf.startswith(b"+") and not self.command:
                return buf if len(buf) < 3 or buf == b"+++" else buf.lstrip(b"+")
            if self.command:
                if b"\r" not in buf:
                    return buf
                line, buf = buf.split(b"\r", 1)
                # In command mode "+++" is no escape: it spoils the line
                # it comes before, as on the module.
                if line.upper().startswith(b"AT"):
                    self.send(b"OK\r")
                    if line.upper().startswith(b"ATCN"):
                        self.command = False
                else:
                    self.send(b"ERROR\r")
                continue
            i = buf.find(b"\x7e")
            if i < 0:
                return b""
            buf = buf[i:]
            if len(buf) < 3:
                return buf
            n = (buf[1] << 8) | buf[2]
            if len(buf) < n + 4:
                return buf
            frame, buf = buf[3:3 + n], buf[4 + n:]
            if frame[0] == 0x08 and n >= 4:
                body = bytes([0x88, frame[1], frame[2], frame[3], 0])
                ck = 0xFF - (sum(body) & 0xFF)
                self.send(bytes([0x7E, 0, len(body)]) + body + bytes([ck]))


def _die_with_parent():
    """QEMU ends when its starter does, however that ends (a kill included):
    an emulated board never outlives the command that runs it."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


# --- the board ---------------------------------------------------------------------

class Board:
    """One emulated board: QEMU, its QMP and console sockets in dir, the
    UARTs' host ends, the forwarded ports."""

    def __init__(self, dir, gateway, tls_dir=None, sensor=True, radio="ok", fresh_ram=False,
                 echo=False, disks=(), append="", no_reboot=False, system_console=None):
        self.dir = pathlib.Path(dir).resolve()
        self.dir.mkdir(parents=True, exist_ok=True)
        self.gateway = gateway
        self.tls_dir = tls_dir
        self.sensor = sensor
        self.radio_mode = radio
        self.echo = echo
        # SD cards (raw images, power-of-two sizes), the first the root
        # file system when append names it with eboard.root=.
        self.disks = list(disks)
        self.append = append
        self.no_reboot = no_reboot
        # The kernel's console (and with it what systemd and the services
        # print) on this UART instead of the first, so that the shell on the
        # first carries nothing else; its output goes to DIR/system.log.
        self.system_console = system_console
        self.ram = self.dir / "ram"
        if fresh_ram and self.ram.exists():
            self.ram.unlink()
        self.tcp_port = free_port()
        self.tls_port = free_port()
        self.console_text = bytearray()
        self.console_lock = threading.Lock()
        self.proc = None
        self.radio = None
        self.boots = 0
        self.ready_line = "eboard: ready"

    # The RAM file is the board's memory: created sparse once, kept between
    # boots, so the register image in its top 128 KiB is kept too.
    def fram(self):
        with open(self.ram, "rb") as f:
            f.seek(FRAM_AT)
            return f.read(FRAM_SIZE)

    def _close(self):
        if self.radio:
            self.radio.stopping = True
        for name in ("con", "console_log"):
            if hasattr(self, name):
                getattr(self, name).close()
        if hasattr(self, "qmp"):
            self.qmp.sock.close()
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()

    def start(self, timeout=300):
        self._close()
        tree = prepare()
        dtb = tree / "board.dtb"
        initrd = self.dir / "initrd.cpio"
        build_initramfs(tree, self.gateway and pathlib.Path(self.gateway), self.tls_dir, initrd)
        if not self.ram.exists():
            with open(self.ram, "wb") as f:
                f.truncate(RAM)
        for s in ("qmp.sock", "console.sock"):
            (self.dir / s).unlink(missing_ok=True)
        args = [
            "qemu-system-arm", "-M", MACHINE, "-smp", "1", "-m", str(RAM // (1024 * 1024)),
            "-object", f"memory-backend-file,id=ram,size={RAM},mem-path={self.ram},share=on",
            "-machine", "memory-backend=ram",
            "-kernel", str(tree / "vmlinuz"), "-dtb", str(dtb), "-initrd", str(initrd),
            "-append", f"console=ttymxc{self.system_console or 0},115200 8250.nr_uarts=0 fbcon=map:9 quiet "
            "rdinit=/init " + self.append,
            "-display", "none", "-monitor", "none", "-nodefaults",
            "-qmp", f"unix:{self.dir / 'qmp.sock'},server=on,wait=off",
            "-chardev", f"socket,id=console,path={self.dir / 'console.sock'},server=on,wait=on",
            "-serial", "chardev:console",
        ]
        for i in range(1, 7):
            args += ["-chardev", f"pty,id=uart{i}", "-serial", f"chardev:uart{i}"]
        args += ["-nic", "user,model=imx.enet,restrict=on,"
                 f"hostfwd=tcp:127.0.0.1:{self.tcp_port}-:502,hostfwd=tcp:127.0.0.1:{self.tls_port}-:802"]
        if self.sensor:
            args += ["-device", "tmp105,id=sensor,bus=i2c-bus.0,address=0x48"]
        args += ["-device", "ds1338,id=rtc,bus=i2c-bus.0,address=0x68"]
        for i, d in enumerate(self.disks):
            fmt = "qcow2" if str(d).endswith(".qcow2") else "raw"
            args += ["-drive", f"if=sd,index={i},format={fmt},file={d}"]
        if self.no_reboot:
            args += ["-no-reboot"]
        self.t0 = time.monotonic()
        booted_from = len(self.console())
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=_die_with_parent)
        deadline = time.monotonic() + 60
        while True:
            self.con = socket.socket(socket.AF_UNIX)
            try:
                self.con.connect(str(self.dir / "console.sock"))
                break
            except OSError:
                self.con.close()
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    die("qemu did not start: " + self.proc.stdout.read().decode(errors="replace"))
                time.sleep(0.05)
        # Every boot's console, for a person looking into a failure.
        self.console_log = open(self.dir / "console.log", "ab")
        threading.Thread(target=self._console_reader, args=(self.con, self.console_log), daemon=True).start()
        self.qmp = Qmp(self.dir / "qmp.sock")
        self.ptys = {}
        for c in self.qmp.cmd("query-chardev"):
            if c["label"].startswith("uart") and c["filename"].startswith("pty:"):
                self.ptys[int(c["label"][4:])] = c["filename"][4:]
        self.radio = Radio(self.ptys[5], self.radio_mode)
        self.radio.start()
        if self.system_console:
            threading.Thread(target=self._system_reader, args=(self.ptys[self.system_console],),
                             daemon=True).start()
        if not self.wait_console(self.ready_line, timeout, booted_from):
            raise TimeoutError("the board did not boot:\n" + self.console())
        self.boot_seconds = time.monotonic() - self.t0
        self.boots = 1

    def _console_reader(self, con, log):
        tail = b""
        while True:
            try:
                b = con.recv(65536)
            except OSError:
                return
            if not b:
                return
            # The line may come in two pieces: looked for with what came before.
            if b"eboard: radio reset" in tail + b and self.radio:
                self.radio.reset()
            tail = b[-32:]
            with self.console_lock:
                self.console_text.extend(b)
                if not log.closed:
                    log.write(b)
                    log.flush()
            if self.echo:
                sys.stdout.write(b.decode(errors="replace").replace("\r\n", "\n"))
                sys.stdout.flush()

    def _system_reader(self, path):
        import tty
        fd = os.open(path, os.O_RDONLY | os.O_NOCTTY)
        tty.setraw(fd)
        with open(self.dir / "system.log", "ab") as log:
            while True:
                try:
                    b = os.read(fd, 65536)
                except OSError:
                    break
                if not b:
                    break
                log.write(b)
                log.flush()
        os.close(fd)

    def console(self):
        with self.console_lock:
            return self.console_text.decode(errors="replace")

    def wait_console(self, text, timeout, start=0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.console()[start:]:
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def shell(self, command, timeout=30):
        """Runs command in the board's shell; its output."""
        mark = f"@{time.monotonic_ns()}@"
        start = len(self.console())
        self.con.sendall(f"{command}; echo {mark[:2]}''{mark[2:]}\n".encode())
        if not self.wait_console(mark, timeout, start):
            raise TimeoutError(f"board shell: {command}")
        text = self.console()[start:]
        lines = text[:text.index(mark)].replace("\r", "").split("\n")
        # A shell that echoes (the Debian image's) gives the command first.
        if lines and command[:16] in lines[0]:
            lines = lines[1:]
        return "\n".join(l for l in lines if l)

    def set_temperature(self, celsius):
        self.qmp.cmd("qom-set", path="sensor", property="temperature", value=int(round(celsius * 1000)))

    def stop(self):
        if self.radio:
            self.radio.stopping = True
        if self.proc and self.proc.poll() is None:
            try:
                self.qmp.cmd("quit")
            except Exception:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self._close()
        for s in ("qmp.sock", "console.sock", "control.sock", "initrd.cpio"):
            (self.dir / s).unlink(missing_ok=True)

    def kill(self):
        """A power cut: QEMU killed outright."""
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


# --- the Debian image ---------------------------------------------------------------

IMAGE_SIZE = 2 * 1024 * 1024 * 1024  # SD cards are a power of two in size
IMAGE_PACKAGES = "systemd-sysv,udev,kmod,dbus,iproute2,procps"
ROOT_APPEND = "eboard.root=/dev/mmcblk0"

# Files of the test image, not of the package: the board's devices at the
# paths the shipped unit names (the vendor's FRAM and PIO drivers are not
# emulated: the register image's window and a PIO stand-in file), a root
# shell on the console for the host, the network.
IMAGE_FILES = {
    "etc/systemd/system/eboard-devices.service": """[Unit]
Description=The emulated board's device names
DefaultDependencies=no
After=systemd-udevd.service systemd-udev-trigger.service
Before=gateway.service sysinit.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/local/sbin/eboard-devices

[Install]
WantedBy=sysinit.target
""",
    "usr/local/sbin/eboard-devices": """#!/bin/sh
# The contract's names on the emulated board's devices.
for i in 1 2 3 4 5 6; do
  udevadm wait -t 30 /dev/ttymxc$i 2>/dev/null || sleep 1
  ln -sf ttymxc$i /dev/ttyS$i
done
udevadm wait -t 30 /dev/fb0 2>/dev/null || true
ln -sf fb0 /dev/fram
[ -e /dev/pio ] || head -c 3072 /dev/zero >/dev/pio
""",
    "etc/systemd/system/eboard-console.service": """[Unit]
Description=A root shell on the emulated board's console, for the host
After=sysinit.target

[Service]
ExecStart=/bin/sh -c 'echo "eboard: system up"; exec /bin/sh'
StandardInput=tty-force
StandardOutput=tty
TTYPath=/dev/ttymxc0
Restart=always

[Install]
WantedBy=multi-user.target
""",
    "etc/systemd/network/eth0.network": """[Match]
Name=eth0

[Network]
Address=10.0.2.15/24
Gateway=10.0.2.2
""",
    "etc/fstab": "/dev/mmcblk0 / ext4 rw,errors=remount-ro 0 1\n",
    "etc/hostname": "eboard\n",
}
IMAGE_SETUP = """#!/bin/sh
# Run in the image once its packages are configured.
set -e
cp -a /eboard/files/. /
chmod 755 /usr/local/sbin/eboard-devices
systemctl enable eboard-devices.service eboard-console.service systemd-networkd.service
systemctl mask serial-getty@ttymxc0.service getty@tty1.service systemd-timesyncd.service
rm -rf /eboard
"""


def debian_image():
    """An armhf Debian with systemd on an SD card image, cached: debootstrap's
    first stage on the host (--foreign, nothing of armhf runs here), its
    second stage inside the emulated board. Made again when missing."""
    cache = cache_dir()
    img = cache / "debian-bookworm-armhf.img"
    if img.exists():
        return img
    mirror = os.environ.get("EBOARD_MIRROR", "http://deb.debian.org/debian")
    work = cache / "image-build"
    shutil.rmtree(work, ignore_errors=True)
    root = work / "root"
    work.mkdir(parents=True)
    say("debootstrap, first stage (minutes)")
    r = subprocess.run(["debootstrap", "--foreign", "--arch=armhf", "--variant=minbase",
                        f"--include={IMAGE_PACKAGES}", "bookworm", str(root), mirror],
                       capture_output=True, text=True)
    if r.returncode != 0:
        die("debootstrap failed:\n" + r.stdout[-3000:] + r.stderr[-3000:])
    for name, text in IMAGE_FILES.items():
        p = root / "eboard/files" / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    (root / "eboard/setup").write_text(IMAGE_SETUP)
    (root / "eboard/setup").chmod(0o755)
    part = work / "image.img"
    r = subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-L", "eboard", "-d", str(root), str(part),
                        str(IMAGE_SIZE // 1024) + "k"], capture_output=True, text=True)
    if r.returncode != 0:
        die("mke2fs failed: " + r.stderr)
    shutil.rmtree(root)
    say("debootstrap, second stage inside the emulated board (minutes)")
    b = Board(work / "vm", None, disks=[part], append=ROOT_APPEND + " eboard.stage2", no_reboot=True)
    b.ready_line = "eboard: second stage "
    try:
        b.start(timeout=3600)
        b.proc.wait(600)
        if "eboard: second stage done" not in b.console():
            raise RuntimeError("failed")
    except Exception:
        tail = b.console()[-4000:]
        b.stop()
        die("the second stage failed:\n" + tail)
    b.stop()
    part.rename(img)
    shutil.rmtree(work, ignore_errors=True)
    return img


# --- control ------------------------------------------------------------------------

CONTROL = """commands of 'eboard.py ctl DIR ...':
  temperature C          the sensor's temperature in degrees Celsius
  shell COMMAND...       run a command in the board's shell, print its output
  radio ok|silent        the radio module's mode
  fram OFFSET [COUNT]    register image words (hex bytes offset) from the RAM file
  poweroff               a power cut (QEMU killed) and a fresh boot
  status                 ports, pseudo-terminals, boots"""


def serve_control(board, stop):
    path = board.dir / "control.sock"
    path.unlink(missing_ok=True)
    srv = socket.socket(socket.AF_UNIX)
    srv.bind(str(path))
    srv.listen(4)

    def one(c):
        with c:
            req = json.loads(c.makefile().readline())
            try:
                out = handle(board, req)
                c.sendall(json.dumps({"ok": True, "out": out}).encode() + b"\n")
            except Exception as e:
                c.sendall(json.dumps({"ok": False, "out": str(e)}).encode() + b"\n")

    def loop():
        while not stop.is_set():
            try:
                c, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=one, args=(c,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()
    return srv


def handle(board, req):
    cmd, args = req[0], req[1:]
    if cmd == "temperature":
        board.set_temperature(float(args[0]))
        return ""
    if cmd == "shell":
        return board.shell(" ".join(args), timeout=60)
    if cmd == "radio":
        board.radio.mode = args[0]
        return ""
    if cmd == "status":
        return status_text(board)
    if cmd == "poweroff":
        # The main thread boots it again: QEMU dies with the thread that
        # started it.
        board.rebooted = threading.Event()
        board.kill()
        if not board.rebooted.wait(600):
            raise TimeoutError("the board did not boot again")
        return status_text(board)
    raise ValueError(f"unknown command {cmd}")


def status_text(board):
    lines = [f"Modbus TCP: 127.0.0.1:{board.tcp_port}", f"Modbus/TCP Security: 127.0.0.1:{board.tls_port}"]
    for i in range(1, 5):
        lines.append(f"RS-485 line {i}: {board.ptys[i]}")
    lines.append(f"radio module: {board.ptys[5]} (emulated, {board.radio.mode})")
    lines.append(f"boot: {board.boot_seconds:.1f} s")
    return "\n".join(lines)


def ctl(dir, words):
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(str(pathlib.Path(dir) / "control.sock"))
    except OSError:
        die(f"no emulated board running in {dir}")
    s.sendall(json.dumps(words).encode() + b"\n")
    r = json.loads(s.makefile().readline())
    if r["out"]:
        print(r["out"])
    return 0 if r["ok"] else 1


EXTENSIONS = """[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
authorityKeyIdentifier = keyid
"""
# The roles of the test clients, as on the virtual board.
ROLES = {"operator": "operator  read   *  *\noperator  write  *  *\n", "viewer": "viewer    read   *  *\n"}


def make_tls(dir):
    """Credentials for port 802 when the user gives none: a CA (its key kept
    beside them), the board's certificate, a client certificate per role
    (clients/NAME.crt, .key) and the rules of those roles."""
    dir = pathlib.Path(dir)
    if (dir / "roles.conf").exists():
        return dir
    (dir / "clients").mkdir(parents=True, exist_ok=True)
    ext = EXTENSIONS + "".join(
        f"[client_{r}]\nbasicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature\n"
        f"extendedKeyUsage = clientAuth\nauthorityKeyIdentifier = keyid\n"
        f"1.3.6.1.4.1.50316.802.1 = ASN1:UTF8String:{r}\n" for r in ROLES)
    (dir / "extensions.cnf").write_text(ext)

    def ossl(*a):
        r = subprocess.run(["openssl", *a], cwd=dir, capture_output=True, text=True)
        if r.returncode != 0:
            die("openssl " + " ".join(a) + " failed: " + r.stderr)

    def cert(key, crt, subject, section, days):
        ossl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
        ossl("req", "-new", "-key", key, "-subj", subject, "-out", "req.csr")
        signer = ["-signkey", key] if section == "ca" else \
            ["-CA", "ca.crt", "-CAkey", "ca.key", "-set_serial", str(time.time_ns() // 1000)]
        ossl("x509", "-req", "-in", "req.csr", "-days", str(days), "-sha256", "-extfile", "extensions.cnf",
             "-extensions", section, "-out", crt, *signer)
    cert("ca.key", "ca.crt", "/CN=eboard test CA", "ca", 3650)
    cert("server.key", "server.crt", "/CN=localhost", "server", 825)
    for r in ROLES:
        cert(f"clients/{r}.key", f"clients/{r}.crt", f"/CN=eboard {r}", f"client_{r}", 825)
    (dir / "req.csr").unlink(missing_ok=True)
    (dir / "roles.conf").write_text("# What each role may do on port 802 (see docs/tls.md).\n"
                                    "# role     access functions references\n" + "".join(ROLES.values()))
    return dir


def cmd_run(a):
    gw = pathlib.Path(a.gateway)
    if not gw.exists():
        die(f"no board gateway at {gw} (scripts/arm.sh build makes it)")
    dir = pathlib.Path(a.dir)
    tls = pathlib.Path(a.tls) if a.tls else make_tls(dir / "tls")
    board = Board(dir, gw, tls, sensor=not a.no_sensor, radio=a.radio, echo=not a.quiet)
    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    try:
        board.start()
        srv = serve_control(board, stop)
        print(status_text(board), flush=True)
        print(f"control: {sys.argv[0]} ctl {dir} ...  (Ctrl-C stops the board)", flush=True)
        while not stop.is_set():
            if board.proc.poll() is not None:
                # A power cut by 'ctl poweroff' is followed by a new boot;
                # any other end of QEMU ends the run.
                rebooted = getattr(board, "rebooted", None)
                if rebooted is None or rebooted.is_set():
                    say(f"qemu ended ({board.proc.returncode})")
                    break
                board.start()
                print(status_text(board), flush=True)
                rebooted.set()
            stop.wait(0.2)
        srv.close()
    finally:
        board.stop()
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=CONTROL)
    sub = p.add_subparsers(dest="cmd", required=True)
    sub.add_parser("prepare", help="fetch the kernel and tools, build the device tree")
    sub.add_parser("image", help="build the cached Debian image with systemd (minutes, once)")
    r = sub.add_parser("run", help="boot the emulated board with the gateway")
    r.add_argument("--dir", default="eboard-run", help="the board's directory (RAM file, sockets)")
    r.add_argument("--gateway", default=str(REPO / "build-arm/gateway"), help="the board build of the gateway")
    r.add_argument("--tls", help="directory with ca.crt, server.crt, server.key, roles.conf")
    r.add_argument("--no-sensor", action="store_true", help="a board without its temperature sensor")
    r.add_argument("--radio", default="ok", choices=["ok", "silent"], help="the radio module's mode")
    r.add_argument("--quiet", action="store_true", help="do not copy the board's console")
    c = sub.add_parser("ctl", help="drive a running board")
    c.add_argument("dir")
    c.add_argument("words", nargs="+")
    a = p.parse_args()
    if a.cmd == "prepare":
        print(prepare())
        return 0
    if a.cmd == "image":
        print(debian_image())
        return 0
    if a.cmd == "run":
        return cmd_run(a)
    return ctl(a.dir, a.words)


if __name__ == "__main__":
    sys.exit(main())
