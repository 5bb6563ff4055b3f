#!/usr/bin/env bash
# Makes the Linux guest that enumerates the simulated board through usbredir:
#   prepare.sh CACHE_DIR ACM_PROBE
# leaves CACHE_DIR/vmlinux (the uncompressed kernel, which -kernel boots through its
# PVH entry without seconds of decompression under TCG) and CACHE_DIR/initramfs.cpio.gz
# (busybox-static, the USB host and cdc-acm modules, acm_probe and /init).
#
# The kernel comes from Debian's linux-image-amd64, fetched once with apt-get download
# (apt checks it against the signed archive index) and unpacked with dpkg-deb (which
# checks the archive); nothing is installed on this machine.
set -euo pipefail

cache=${1:?usage: prepare.sh CACHE_DIR ACM_PROBE}
probe=${2:?usage: prepare.sh CACHE_DIR ACM_PROBE}
here=$(cd "$(dirname "$0")" && pwd)
MODULES=(usb-common usbcore xhci-hcd xhci-pci ehci-hcd ehci-pci uhci-hcd cdc-acm)

die() { echo "linux-host: $*" >&2; exit 1; }
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# linux-image-amd64 is a metapackage: the image is the package it depends on.
image_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }'
}
pkg=$(image_package)
if [ -z "$pkg" ] && [ "$(id -u)" -eq 0 ]; then
  apt-get update -q >/dev/null 2>&1 || true
  pkg=$(image_package)
fi
[ -n "$pkg" ] || die "cannot resolve linux-image-amd64 to a kernel package (apt-cache knows no linux-image-amd64; run apt-get update)"

# One fetch and unpack at a time.
exec 9> "$cache/.lock"
flock 9
stamp="$cache/kernel.stamp"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$pkg" ] && [ -s "$cache/vmlinux" ] && [ -d "$cache/modules" ]; then
  : # this kernel is unpacked already
else
  sha=$(apt-cache show "$pkg" 2>/dev/null | awk '$1 == "SHA256:" { print $2; exit }')
  deb=$(ls "$cache"/"$pkg"_*.deb 2>/dev/null | head -n1 || true)
  if [ -n "$deb" ] && [ -n "$sha" ] && ! echo "$sha  $deb" | sha256sum -c --status; then
    echo "linux-host: cached $(basename "$deb") does not match the archive's checksum; fetching it again" >&2
    rm -f "$deb"
    deb=""
  fi
  if [ -z "$deb" ]; then
    echo "linux-host: fetching $pkg (about 70 MB, once) into $cache" >&2
    (cd "$cache" && apt-get download -q "$pkg" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2) ||
      die "apt-get download $pkg failed"
    deb=$(ls "$cache"/"$pkg"_*.deb 2>/dev/null | head -n1 || true)
    [ -n "$deb" ] || die "apt-get download left no $pkg package in $cache"
  fi
  dpkg-deb --info "$deb" >/dev/null 2>&1 || die "$(basename "$deb") is not a valid Debian package"
  tmp="$cache/unpack"
  rm -rf "$tmp" "$cache/modules"
  dpkg-deb -x "$deb" "$tmp" || die "dpkg-deb could not unpack $(basename "$deb")"
  bz=$(ls "$tmp"/boot/vmlinuz-* | head -n1)
  [ -f "$bz" ] || die "no kernel in $(basename "$deb")"
  # The bzImage's setup header says where its compressed payload lies.
  le32() { od -An -t u4 -j "$2" -N 4 "$1" | tr -d ' '; }
  setup_sects=$(od -An -t u1 -j $((0x1f1)) -N 1 "$bz" | tr -d ' ')
  [ "$setup_sects" -eq 0 ] && setup_sects=4
  payload_offset=$(le32 "$bz" $((0x248)))
  payload_length=$(le32 "$bz" $((0x24c)))
  start=$(( (setup_sects + 1) * 512 + payload_offset ))
  dd if="$bz" iflag=skip_bytes,count_bytes skip="$start" count="$payload_length" status=none |
    xz -dc --single-stream > "$cache/vmlinux.new" 2>/dev/null ||
    { rm -f "$cache/vmlinux.new"; die "cannot decompress the kernel in $(basename "$bz") (xz payload expected)"; }
  [ "$(head -c 4 "$cache/vmlinux.new" | od -An -c | tr -d ' ')" = '177ELF' ] || die "the kernel's payload is not an ELF image"
  mv "$cache/vmlinux.new" "$cache/vmlinux"
  mkdir -p "$cache/modules"
  for m in "${MODULES[@]}"; do
    f=$(find "$tmp/lib/modules" -name "$m.ko" | head -n1)
    [ -n "$f" ] || die "module $m not in $(basename "$deb")"
    cp "$f" "$cache/modules/"
  done
  rm -rf "$tmp"
  echo "$pkg" > "$stamp"
fi
flock -u 9

# The initramfs: made afresh each time (cheap), in a folder of its own so that runs
# side by side do not meet.
root=$(mktemp -d "$cache/initramfs.XXXXXX")
mkdir -p "$root"/{bin,dev,proc,sys,tmp,lib/modules}
cp /bin/busybox "$root/bin/busybox" 2>/dev/null || die "busybox-static is not installed (/bin/busybox)"
file_out=$("$root/bin/busybox" --help 2>&1 | head -n1 || true)
case "$file_out" in BusyBox*) ;; *) die "/bin/busybox does not run" ;; esac
cp "$probe" "$root/bin/acm_probe"
cp "$cache"/modules/*.ko "$root/lib/modules/"
printf '%s\n' "${MODULES[@]}" > "$root/lib/modules/order"
cp "$here/init" "$root/init"
chmod +x "$root/init" "$root/bin/acm_probe"
(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet | gzip -1) > "$root.cpio.gz"
mv "$root.cpio.gz" "$cache/initramfs.cpio.gz"
rm -rf "$root"
