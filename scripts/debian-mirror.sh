#!/usr/bin/env bash
# Prints the address of the Debian archive that apt on this machine already uses for SUITE
# (default: this machine's release, for example bookworm; bookworm-updates and
# bookworm-security name the other two), as apt reads it from /etc/apt/sources.list and
# /etc/apt/sources.list.d (one-line and deb822 forms alike). Exits 1 when apt knows none.
# The test rigs take their Debian roots from here, so that no archive host is written into
# the repository and a machine behind its own mirror uses that mirror.
#
#   scripts/debian-mirror.sh [SUITE]
set -euo pipefail
suite="${1:-$(. /etc/os-release && echo "$VERSION_CODENAME")}"
uri="$(apt-get indextargets --format '$(RELEASE) $(COMPONENT) $(REPO_URI)' 'Created-By: Packages' 2>/dev/null |
  awk -v s="$suite" '$1 == s && $2 == "main" { print $3; exit }')"
[ -n "$uri" ] || { echo "debian-mirror.sh: apt has no source for $suite main" >&2; exit 1; }
echo "${uri%/}"
