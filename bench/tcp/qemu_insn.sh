# Sourced by the armhf instruction benches, with work set to a scratch
# folder: builds the instruction-counting plugin qemu_insn.c into
# $work/insn.so against the plugin header of the installed qemu
# (QEMU_PLUGIN_H, or fetched from Debian's qemu source with apt-get source),
# and gives counts FILE: the plugin's counts per guest thread now, sorted.

header=${QEMU_PLUGIN_H:-}
if [ -z "$header" ]; then
  # Debian's source of the installed qemu, through a private apt list.
  mkdir -p "$work/apt/lists/partial" "$work/src"
  cat >"$work/apt/src.list" <<LIST
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian-security bookworm-security main
LIST
  a=(-o Dir::Etc::SourceList="$work/apt/src.list" -o Dir::Etc::SourceParts=/dev/null
     -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache")
  apt-get "${a[@]}" update >/dev/null 2>&1
  (cd "$work/src" && apt-get "${a[@]}" source --download-only "qemu=$(dpkg-query -W -f '${source:Version}' qemu-user)" >/dev/null 2>&1)
  tar -C "$work/src" -xf "$work"/src/qemu_*.orig.tar.* --wildcards '*/include/qemu/qemu-plugin.h'
  header=$(echo "$work"/src/qemu-*/include/qemu/qemu-plugin.h)
fi
gcc -Wall -Wextra -Werror -shared -fPIC -O2 -I "$(dirname "$header")" bench/tcp/qemu_insn.c -o "$work/insn.so"

counts() {
  rm -f "$work/counts"; touch "$work/trigger"
  for _ in $(seq 200); do [ -s "$work/counts" ] && break; sleep 0.05; done
  sort "$work/counts" >"$1"
}
