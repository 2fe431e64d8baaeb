#!/bin/busybox sh
# The emulated board's init (in its initramfs): loads the board's drivers,
# names the devices as the gateway expects them, brings up the network and
# keeps the gateway running as the board's service does. The host drives the
# board through this console: each line it sends is run by the shell below.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp /run /dev/pts
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run

for m in $(cat /lib/modules/order); do
  insmod "/lib/modules/$m.ko" 2>/dev/null || echo "eboard: module $m failed"
done

# A Debian root file system on the SD card (eboard.root=DEV): its
# debootstrap second stage once (eboard.stage2), else its own init.
root=$(sed -n 's/.*eboard\.root=\([^ ]*\).*/\1/p' /proc/cmdline)
if [ -n "$root" ]; then
  i=0
  while [ ! -b "$root" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  mkdir -p /newroot
  if ! mount -t ext4 "$root" /newroot; then
    echo "eboard: cannot mount $root"
    exec sh </dev/console >/dev/console 2>&1
  fi
  if grep -q eboard.stage2 /proc/cmdline; then
    mount -t proc proc /newroot/proc
    mount -t sysfs sys /newroot/sys
    mount --bind /dev /newroot/dev
    export PATH=/usr/sbin:/usr/bin:/sbin:/bin
    if chroot /newroot /debootstrap/debootstrap --second-stage && chroot /newroot /eboard/setup; then
      echo "eboard: second stage done"
    else
      echo "eboard: second stage failed"
      tail -30 /newroot/debootstrap/debootstrap.log 2>/dev/null
    fi
    umount /newroot/dev
    umount /newroot/sys
    umount /newroot/proc
    umount /newroot
    sync
    reboot -f
  fi
  mount --move /dev /newroot/dev
  umount /proc /sys /tmp /run
  exec switch_root /newroot /sbin/init
fi

# The contract's names on the real devices. The i.MX UARTs are ttymxcN.
for i in 1 2 3 4 5 6; do
  ln -sf "ttymxc$i" "/dev/ttyS$i"
done
ln -sf fb0 /dev/fram
[ -e /dev/watchdog ] || ln -sf watchdog0 /dev/watchdog
# The PIO controller's driver is the board vendor's: a stand-in file.
[ -e /dev/pio ] || head -c 3072 /dev/zero >/dev/pio

ip link set lo up
ip addr add 10.0.2.15/24 dev eth0
ip link set eth0 up
ip route add default via 10.0.2.2

# The radio module's reset line is a line of the PIO stand-in (group 2,
# pin 0: its write count at byte 2048 + 4 * 64). A pulse is told to the host,
# whose emulated module restarts on it.
(
  last=
  while :; do
    set -- $(od -An -tu4 -j 256 -N 4 /dev/pio)
    level=${1:-0}
    set -- $(od -An -tu4 -j 2304 -N 4 /dev/pio)
    if [ "$level" = 1 ]; then
      [ -n "$last" ] && [ "$1" != "$last" ] && echo "eboard: radio reset"
      last=$1
    fi
    sleep 0.2
  done
) </dev/null &

# The board's service: the gateway restarted a second after it ends.
(
  while :; do
    /usr/sbin/gateway
    echo "eboard: gateway ended with status $?"
    sleep 1
  done
) </dev/null &
# The host's commands, a line each, without echo or prompt: what comes back
# is the commands' output alone.
exec </dev/console >/dev/console 2>&1
stty -echo
echo "eboard: ready"
while read -r line; do eval "$line"; done
