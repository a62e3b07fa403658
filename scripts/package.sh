#!/usr/bin/env bash
# Builds the Debian package kelvane_<version>_<arch>.deb from a build tree.
#
#   scripts/package.sh [--build-dir DIR] [--out DIR] [--no-build]
#
# DIR defaults to $BUILD_DIR or build/, the package lands in --out (default: the build
# tree). Without --no-build the three programs are built first. Needs dpkg-deb and
# dpkg-shlibdeps (dpkg-dev); the dependencies are computed from the shared libraries the
# programs link.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-build}"
out_dir=""
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --out) out_dir="$2"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
[ -n "$out_dir" ] || out_dir="$build_dir"
mkdir -p "$out_dir"
out_dir="$(cd "$out_dir" && pwd)"

if [ "$do_build" = 1 ]; then
  cmake --build "$build_dir" --target kelvane kelvanectl kelvane-example-plugin
fi
for p in kelvane kelvanectl kelvane-example-plugin; do
  [ -x "$build_dir/bin/$p" ] || { echo "package.sh: $build_dir/bin/$p is not built" >&2; exit 1; }
done

# The one version text of the build.
version="$(sed -n 's/.*kAgentVersion = "\([^"]*\)".*/\1/p' "$root/src/agent/version.h")"
[ -n "$version" ] || { echo "package.sh: no version in src/agent/version.h" >&2; exit 1; }
arch="$(dpkg --print-architecture)"
pkg="kelvane"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
stage="$work/stage"
umask 022

install -d -m 0755 "$stage/DEBIAN" "$stage/usr/bin" "$stage/usr/libexec/kelvane" "$stage/etc/kelvane" \
  "$stage/etc/sudoers.d" "$stage/var/lib/kelvane/reattach" "$stage/usr/share/doc/$pkg" \
  "$stage/usr/share/man/man8"
install -m 0755 "$build_dir/bin/kelvane" "$stage/usr/bin/kelvane"
install -m 0755 "$build_dir/bin/kelvanectl" "$stage/usr/bin/kelvanectl"
install -m 0755 "$build_dir/bin/kelvane-example-plugin" "$stage/usr/libexec/kelvane/kelvane-example-plugin"
for f in "$stage/usr/bin/kelvane" "$stage/usr/bin/kelvanectl" "$stage/usr/libexec/kelvane/kelvane-example-plugin"; do
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$f"
done
install -m 0644 "$root/packaging/agent.yml" "$stage/etc/kelvane/agent.yml"
install -m 0440 "$root/packaging/sudoers" "$stage/etc/sudoers.d/kelvane"
if command -v visudo >/dev/null 2>&1; then
  visudo -c -q -f "$stage/etc/sudoers.d/kelvane"
fi
for s in postinst prerm postrm; do
  install -m 0755 "$root/packaging/debian/$s" "$stage/DEBIAN/$s"
done
printf '%s\n' /etc/kelvane/agent.yml /etc/sudoers.d/kelvane > "$stage/DEBIAN/conffiles"
chmod 0644 "$stage/DEBIAN/conffiles"

install -m 0644 "$root/packaging/debian/copyright" "$stage/usr/share/doc/$pkg/copyright"
date_rfc2822="$(date -R -u -d "@${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}")"
cat > "$work/changelog.Debian" <<CHANGELOG
$pkg ($version) unstable; urgency=medium

  * Kelvane host agent $version with kelvanectl and the example plugin.

 -- Kelvane developers <kelvane@example.org>  $date_rfc2822
CHANGELOG
gzip -9n -c "$work/changelog.Debian" > "$stage/usr/share/doc/$pkg/changelog.Debian.gz"
chmod 0644 "$stage/usr/share/doc/$pkg/changelog.Debian.gz"
for page in "$root"/packaging/man/*.[18]; do
  sec="${page##*.}"
  gzip -9n -c "$page" > "$stage/usr/share/man/man$sec/$(basename "$page").gz"
  chmod 0644 "$stage/usr/share/man/man$sec/$(basename "$page").gz"
done

# Dependencies from the shared libraries the programs link (dpkg-shlibdeps reads the
# library packages' shlibs and symbols files; it wants a debian/control beside it).
mkdir -p "$work/src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$pkg" "$pkg" > "$work/src/debian/control"
depends="$(cd "$work/src" && dpkg-shlibdeps -O \
  -e"$stage/usr/bin/kelvane" -e"$stage/usr/bin/kelvanectl" \
  -e"$stage/usr/libexec/kelvane/kelvane-example-plugin" 2>"$work/shlibdeps.err" |
  sed -n 's/^shlibs:Depends=//p')" || { cat "$work/shlibdeps.err" >&2; exit 1; }
[ -n "$depends" ] || { echo "package.sh: dpkg-shlibdeps named no dependency" >&2; cat "$work/shlibdeps.err" >&2; exit 1; }

installed_size="$(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
cat > "$stage/DEBIAN/control" <<CONTROL
Package: $pkg
Version: $version
Architecture: $arch
Maintainer: Kelvane developers <kelvane@example.org>
Installed-Size: $installed_size
Depends: $depends
Recommends: sudo
Section: admin
Priority: optional
Homepage: https://kelvane.example.org/
Description: host agent that supervises plugins on cloud instances
 Kelvane runs as a system service, launches the configured plugin executables,
 keeps each in the state the instance metadata and local rules call for, and
 reports their status to the platform's control plane.
 .
 The package also holds kelvanectl, which shows the agent's last health-check
 pass and checks a configuration file before a restart, and an example plugin.
CONTROL
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum > DEBIAN/md5sums)
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

deb="$out_dir/${pkg}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
