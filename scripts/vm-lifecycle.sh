#!/usr/bin/env bash
# The package's whole life on a real virtual machine: a Debian 12 VM of the rig's own (Debian's
# kernel and initrd, systemd as PID 1 on cgroup v2, udev) on a private link to stand-ins of the
# metadata service (169.254.169.254), the authentication service and the instance-agent
# service. Prints one verdict line per step and a summary "N passed, N failed"; exits 1 when a
# step failed.
#
#   scripts/vm-lifecycle.sh [--deb PKG.deb] [--cache DIR] [--accel auto|kvm|tcg] [--keep]
#                           [--image-only]
#
# Runs as root; installs what it needs from Debian's packages (qemu-system-x86, debootstrap,
# python3-cryptography, iproute2, e2fsprogs). Without --deb the package is built from the build
# tree (scripts/package.sh --no-build; BUILD_DIR as there; the Python plugin comes from
# build/python-plugin). The VM's disk is made with debootstrap from the Debian archive apt on
# this machine uses (scripts/debian-mirror.sh), with the package's dependencies installed, and
# kept in --cache (default $KELVANE_VM_CACHE or /var/cache/kelvane-vm, about 1.5 GB); it is made
# again when its recipe changes (the recipe, the guest's control service, the dependencies).
# Each run boots a copy. --accel auto (the default) tries /dev/kvm and falls back to software
# emulation when the guest prints nothing within 60 s. --keep leaves the run's folder (console,
# stand-in events, the run's log with every kelvanectl status and the plugins' processes and
# cgroups) for a look afterwards; it is kept anyway when a step failed. --image-only makes the
# cached disk and stops.
#
# Steps come from scripts/vm/steps/*.sh (see scripts/vm/README.md for adding steps, plugin
# configurations and files for the VM). The whole network of the run is a network namespace
# of its own: the VM's tap device and the stand-ins live there, nothing reaches another address.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
rig="$repo/scripts/vm"
cache="${KELVANE_VM_CACHE:-/var/cache/kelvane-vm}"
accel=auto
deb=""
keep=0
image_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --deb) deb="$2"; shift 2 ;;
    --cache) cache="$2"; shift 2 ;;
    --accel) accel="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --image-only) image_only=1; shift ;;
    -h|--help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "vm-lifecycle.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$accel" in auto|kvm|tcg) ;; *) echo "vm-lifecycle.sh: --accel auto, kvm or tcg" >&2; exit 2 ;; esac
[ "$(id -u)" = 0 ] || { echo "vm-lifecycle.sh: run as root" >&2; exit 2; }
started=$SECONDS

# --- Tools -------------------------------------------------------------------------------
missing=()
command -v qemu-system-x86_64 >/dev/null 2>&1 || missing+=(qemu-system-x86)
command -v debootstrap >/dev/null 2>&1 || missing+=(debootstrap)
command -v mkfs.ext4 >/dev/null 2>&1 || missing+=(e2fsprogs)
command -v ip >/dev/null 2>&1 || missing+=(iproute2)
python3 -c 'import cryptography' 2>/dev/null || missing+=(python3-cryptography)
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

work="$(mktemp -d /var/tmp/kelvane-vm.XXXXXX)"
runlog="$work/run.log"
: > "$runlog"
netns="kelvane-vm-$$"
qemu_pid=""
standins_pid=""
cleanup() {
  set +e
  [ -n "$qemu_pid" ] && kill -KILL "$qemu_pid" 2>/dev/null
  [ -n "$standins_pid" ] && kill -TERM "$standins_pid" 2>/dev/null
  ip netns pids "$netns" 2>/dev/null | while read -r p; do kill -KILL "$p" 2>/dev/null; done
  ip netns del "$netns" 2>/dev/null
  if [ "$keep" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

say() { printf '%s\n' "$*" >> "$runlog"; }

# --- The package, its upgrade, the Python plugin -------------------------------------------
build_dir="${BUILD_DIR:-$repo/build}"
if [ -z "$deb" ]; then
  deb="$("$repo/scripts/package.sh" --no-build --out "$work" | tail -n 1)"
fi
version="$(dpkg-deb -f "$deb" Version)"
# The package's dependencies, first of each alternative, without versions: the image carries
# them, so the VM installs the package with dpkg alone and needs no archive.
depends="$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v '^$' | sort -u | tr '\n' ' ')"

# --- The VM's disk, made once per recipe -----------------------------------------------------
codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
mirror="$("$repo/scripts/debian-mirror.sh" "$codename")"
mirror_updates="$("$repo/scripts/debian-mirror.sh" "$codename-updates" 2>/dev/null || true)"
mirror_security="$("$repo/scripts/debian-mirror.sh" "$codename-security" 2>/dev/null || true)"
boot_packages="systemd,systemd-sysv,udev,dbus"
guest_packages="kmod procps ca-certificates python3 python3-grpcio python3-protobuf sudo linux-image-amd64"
guest_addr=169.254.0.2
guest_port=7070
metadata_addr=169.254.169.254
auth_addr=169.254.0.3
ias_addr=169.254.0.4
region=xa-arden-1
auth_host="auth.$region.veltracloud.com"
ias_host="instance-agent.$region.veltra.veltracloud.com"

# Everything the disk holds comes from here: a change to this function, to the guest's control
# service or to the package's dependencies makes a new disk.
image_recipe() {  # image_recipe ROOT
  local root="$1"
  debootstrap --variant=minbase --include="$boot_packages" "$codename" "$root" "$mirror"
  {
    echo "deb $mirror $codename main"
    [ -z "$mirror_updates" ] || echo "deb $mirror_updates $codename-updates main"
    [ -z "$mirror_security" ] || echo "deb $mirror_security $codename-security main"
  } > "$root/etc/apt/sources.list"
  trap 'umount -l "$root/dev" "$root/sys" "$root/proc" 2>/dev/null || true' EXIT
  mount --bind /proc "$root/proc"
  mount --bind /sys "$root/sys"
  mount --bind /dev "$root/dev"
  # The kernel (its initrd is made here by initramfs-tools) and the package's dependencies come
  # from the archive now, while the host's network is there; the VM never sees an archive.
  chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  # shellcheck disable=SC2086
  chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    $guest_packages $depends
  chroot "$root" apt-get clean
  umount "$root/dev" "$root/sys" "$root/proc"
  trap - EXIT
  rm -rf "$root"/var/lib/apt/lists/*

  echo kelvane-vm > "$root/etc/hostname"
  cat > "$root/etc/hosts" <<HOSTS
127.0.0.1 localhost
127.0.1.1 kelvane-vm
$auth_addr $auth_host
$ias_addr $ias_host
HOSTS
  cat > "$root/etc/fstab" <<'FSTAB'
/dev/vda / ext4 rw,errors=remount-ro 0 1
/dev/vdb /mnt/payload ext4 ro,nofail,x-systemd.device-timeout=30s 0 0
FSTAB
  mkdir -p "$root/mnt/payload"
  # The private link: a fixed link-local address, no DHCP, nothing waits for "online".
  cat > "$root/etc/systemd/network/10-rig.network" <<NET
[Match]
Name=en* eth*

[Network]
Address=$guest_addr/16
LinkLocalAddressing=no
IPv6AcceptRA=no
NET
  chroot "$root" systemctl enable systemd-networkd.service
  chroot "$root" systemctl mask systemd-networkd-wait-online.service
  install -m 0755 "$rig/guestctl.py" "$root/usr/local/sbin/kelvane-vm-guestctl"
  cat > "$root/etc/systemd/system/kelvane-vm-guestctl.service" <<UNIT
[Unit]
Description=the lifecycle rig's way into the VM
After=systemd-networkd.service

[Service]
ExecStart=/usr/bin/python3 /usr/local/sbin/kelvane-vm-guestctl serve $guest_port
Restart=always
RestartSec=1

[Install]
WantedBy=multi-user.target
UNIT
  chroot "$root" systemctl enable kelvane-vm-guestctl.service
  # A fresh machine id at every boot of a copy is not needed: one VM runs at a time per copy.
  : > "$root/etc/machine-id"
}

recipe_key="$( { declare -f image_recipe; cat "$rig/guestctl.py"
  echo "$boot_packages|$guest_packages|$depends|$codename|$mirror|$mirror_updates|$mirror_security|$guest_addr|$guest_port|$auth_host|$ias_host"; } |
  sha256sum | cut -c1-16)"
image="$cache/image-$recipe_key"
if [ ! -f "$image/disk.raw" ]; then
  echo "making the VM's disk (recipe $recipe_key; a few minutes, log in $cache/image.log)"
  mkdir -p "$cache"
  rm -rf "$cache/root.tmp" "$image.tmp"
  mkdir -p "$image.tmp"
  # In the background so that errexit holds inside the recipe (it does not in a condition).
  (set -e; image_recipe "$cache/root.tmp") > "$cache/image.log" 2>&1 &
  if ! wait $!; then
    echo "vm-lifecycle.sh: making the disk failed, see $cache/image.log" >&2; exit 1
  fi
  cp "$cache/root.tmp"/boot/vmlinuz-* "$image.tmp/vmlinuz"
  cp "$cache/root.tmp"/boot/initrd.img-* "$image.tmp/initrd.img"
  mkfs.ext4 -q -F -L kelvane-vm -d "$cache/root.tmp" "$image.tmp/disk.raw" 4G >> "$cache/image.log" 2>&1
  rm -rf "$cache/root.tmp"
  # Disks of older recipes go.
  find "$cache" -maxdepth 1 -name 'image-*' -type d ! -name "image-$recipe_key*" -exec rm -rf {} +
  mv "$image.tmp" "$image"
fi
echo "VM disk: $image (recipe $recipe_key)"
[ "$image_only" = 0 ] || exit 0

# --- What the steps put into the VM ----------------------------------------------------------
# The payload disk (/dev/vdb, mounted read-only at /mnt/payload in the VM): the packages, the
# rig's CA, the agent's configuration and files for the VM's root (files/ is copied over / by
# the install step before the package is installed).
payload="$work/payload"
mkdir -p "$payload/files"
plugins_yml="$work/plugins.yml"
: > "$plugins_yml"
agent_env="$work/agent.env"
: > "$agent_env"
vm_payload() {  # vm_payload SRC PATH-IN-VM [MODE]: SRC (a file or folder) lands at PATH-IN-VM
  local dest="$payload/files/${2#/}"
  mkdir -p "$(dirname "$dest")"
  cp -a "$1" "$dest"
  [ -z "${3:-}" ] || chmod -R "$3" "$dest"
}
vm_plugin() {  # vm_plugin NAME < YAML: the plugin's entry (its keys, unindented) in agent.yml
  printf '  %s:\n' "$1" >> "$plugins_yml"
  sed 's/^/    /' >> "$plugins_yml"
}
vm_env() { printf '%s\n' "$@" >> "$agent_env"; }  # vm_env VAR=VALUE...: for the agent's unit

# Steps register themselves with an order key; the runner takes them in key order.
steps=()
vm_step() { steps+=("$1 $2 $3"); }  # vm_step ORDER NAME FUNCTION

# --- The guest and the stand-ins -----------------------------------------------------------
# Runs a command in the VM; its output and exit status are the command's (255: no answer).
guest() {
  ip netns exec "$netns" python3 "$rig/guestctl.py" run "$guest_addr" "$guest_port" --timeout "${GUEST_TIMEOUT:-120}" -- "$@"
}
guest_in() {  # guest_in ARGV...: as guest, with this shell's standard input handed over
  ip netns exec "$netns" python3 "$rig/guestctl.py" run "$guest_addr" "$guest_port" --timeout "${GUEST_TIMEOUT:-120}" --stdin -- "$@"
}
gsh() { guest /bin/sh -c "$1"; }
# Waits until the command succeeds or SECS pass: wait_for SECS CMD...
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  while :; do
    "$@" > /dev/null 2>&1 && return 0
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 1
  done
}
boot_id() { guest cat /proc/sys/kernel/random/boot_id 2>/dev/null; }
agent_pid() { guest systemctl show -p MainPID --value Kelvane.service 2>/dev/null || true; }
# Pids of the processes whose program (or, for a script, whose script) is PATH, from the VM's
# /proc. The path goes in through the environment: as an argument it would make this scan look
# like a process of the plugin to the agent's orphan clean-up.
pids_of() {
  guest env "WANT=$1" sh -c 'for d in /proc/[0-9]*; do
      p="${d#/proc/}"; exe="$(readlink "$d/exe" 2>/dev/null)"
      case "$exe" in "$WANT"|"$WANT (deleted)") echo "$p"; continue ;; esac
      arg1="$(tr "\0" "\n" < "$d/cmdline" 2>/dev/null | sed -n 2p)"
      case "$exe" in /usr/bin/python3*) [ "$arg1" = "$WANT" ] && echo "$p" ;; esac
    done; true' 2>/dev/null | sort -n | tr '\n' ' ' | sed 's/ $//'
}
# The stand-ins' events (JSON lines) since line N: events_since N
events_since() { tail -n +"$(( $1 + 1 ))" "$work/events.jsonl" 2>/dev/null || true; }
events_count() { wc -l < "$work/events.jsonl" 2>/dev/null || echo 0; }
# The processes and cgroups of the agent and every plugin, into the run's log.
log_processes() {  # log_processes LABEL
  say "--- processes and cgroups: $1"
  gsh 'for d in /proc/[0-9]*; do
      cg="$(cat "$d/cgroup" 2>/dev/null)"
      case "$cg" in *Kelvane.service*|*kelvane*) ;; *) continue ;; esac
      printf "pid %s %s cgroup %s\n" "${d#/proc/}" "$(tr "\0" " " < "$d/cmdline" | cut -c1-120)" "$cg"
    done' >> "$runlog" 2>&1 || true
  guest systemd-cgls --no-pager -u Kelvane.service >> "$runlog" 2>&1 || true
}
status_rc=""
log_status() {  # log_status LABEL: kelvanectl status into the run's log, its exit status in status_rc
  say "--- kelvanectl status: $1"
  if guest test -x /usr/bin/kelvanectl; then
    guest kelvanectl status >> "$runlog" 2>&1 && status_rc=0 || status_rc=$?
    say "(exit $status_rc)"
  else
    status_rc="-"
    say "(not installed)"
  fi
}

# --- QEMU ----------------------------------------------------------------------------------
console="$work/console.log"
used_accel=""
start_qemu() {  # start_qemu kvm|tcg
  local a
  if [ "$1" = kvm ]; then a=(-accel kvm -cpu host); else a=(-accel tcg,thread=multi -cpu max); fi
  : > "$console"
  ip netns exec "$netns" qemu-system-x86_64 "${a[@]}" -m 1536 -smp 2 \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "console=ttyS0 root=/dev/vda rw panic=30 systemd.show_status=0" \
    -drive "file=$work/disk.raw,format=raw,if=virtio,cache=unsafe" \
    -drive "file=$work/payload.raw,format=raw,if=virtio,readonly=on" \
    -netdev tap,id=n0,ifname=tap0,script=no,downscript=no -device virtio-net-pci,netdev=n0 \
    -display none -monitor none -serial "file:$console" -no-user-config -nodefaults \
    > "$work/qemu.log" 2>&1 &
  qemu_pid=$!
  used_accel="$1"
}
qemu_running() { [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; }

# --- Verdicts ----------------------------------------------------------------------------
passed=0
failed=0
verdict() {  # verdict PASS|FAIL step text
  printf '%-4s %-12s %s\n' "$1" "$2" "$3"
  say "== $1 $2 $3"
  if [ "$1" = PASS ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

# --- The steps -------------------------------------------------------------------------------
# The rig's PKI for this run: the instance's identity and the services' TLS certificate.
python3 "$rig/standins.py" pki "$work/pki"
instance_id="$(cd "$rig" && python3 -c 'import standins; print(standins.INSTANCE)')"
for f in "$rig"/steps/*.sh; do
  # shellcheck source=/dev/null
  . "$f"
done

# The packages and the agent's configuration into the payload.
cp "$deb" "$payload/kelvane.deb"
[ -z "${next_deb:-}" ] || cp "$next_deb" "$payload/kelvane_next.deb"
{
  echo 'logDir: "/var/log/kelvane"'
  echo "agentHardStopInterval: 25s"
  echo "pluginHardStopInterval: 10s"
  echo "pluginHealthCheckInterval: ${health_interval:-5s}"
  echo "pluginInfoUpdateInterval: 6h"
  echo "plugins:"
  cat "$plugins_yml"
} > "$payload/agent.yml"
cp "$agent_env" "$payload/Kelvane.env"
cp "$work/pki/ca.pem" "$payload/rig-ca.crt"
mkfs.ext4 -q -F -L kvpayload -d "$payload" "$work/payload.raw" 256M
cp --sparse=always "$image/disk.raw" "$work/disk.raw"

# The run's network: a namespace of its own with the VM's tap device, on which the stand-ins
# hold the metadata address and the two service addresses.
ip netns add "$netns"
ip -n "$netns" link set lo up
ip -n "$netns" tuntap add dev tap0 mode tap
ip -n "$netns" link set tap0 up
for a in "$metadata_addr" "$auth_addr" "$ias_addr"; do ip -n "$netns" addr add "$a/16" dev tap0; done
ip netns exec "$netns" python3 "$rig/standins.py" serve "$work/pki" "$work/events.jsonl" \
  --metadata "$metadata_addr" --auth "$auth_addr" --ias "$ias_addr" \
  --bearer "$(sed -n 's/.*metadata_bearer_value = "\([^"]*\)".*/\1/p' "$repo/src/base/settings.h")" \
  > "$work/standins.log" 2>&1 &
standins_pid=$!

say "package $version, upgrade ${next_version:-none}, disk $image"
IFS=$'\n' sorted=($(printf '%s\n' "${steps[@]}" | sort -n -k1,1)); unset IFS
for s in "${sorted[@]}"; do
  read -r _ name fn <<< "$s"
  detail=""
  say ""
  say "=== step $name ($((SECONDS - started)) s into the run)"
  if "$fn"; then res=PASS; else res=FAIL; fi
  if qemu_running && guest true 2>/dev/null; then
    log_status "after $name"
    detail="$detail [kelvanectl status: exit $status_rc]"
  fi
  verdict "$res" "$name" "$detail"
  if [ "${abort:-0}" = 1 ]; then echo "the remaining steps cannot run"; break; fi
done

took=$((SECONDS - started))
echo "summary: $passed passed, $failed failed (package $version, accel ${used_accel:-none}, $((took / 60))m$((took % 60))s)"
[ "$failed" = 0 ] || { keep=1; exit 1; }
