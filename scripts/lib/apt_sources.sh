# shellcheck shell=bash
# The apt sources of a Debian root made by a check, as Debian has them: the release and its
# updates from the archive, its security suite from the security archive. The two formats that
# Debian uses: deb822 (debian.sources, as Debian's own images have it) and one-line
# (sources.list, as an installed system has it).

# The archives for RELEASE from MIRROR: "URI SUITE..." lines, the archive's first.
debian_archives() { # RELEASE MIRROR
  echo "$2 $1 $1-updates"
  echo "${2%/debian}/debian-security $1-security"
}

# ROOT/etc/apt/sources.list.d/debian.sources for RELEASE (bookworm, trixie), and no
# sources.list.
write_debian_sources() { # ROOT RELEASE [MIRROR]
  local uri suites first=1
  rm -f "$1/etc/apt/sources.list"
  while read -r uri suites; do
    ((first)) || echo
    first=0
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\n' "$uri" "$suites"
    echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
  done < <(debian_archives "$2" "${3:-http://deb.debian.org/debian}") \
    >"$1/etc/apt/sources.list.d/debian.sources"
}

# ROOT/etc/apt/sources.list for RELEASE from MIRROR, one line for each suite.
write_debian_sources_list() { # ROOT RELEASE MIRROR
  local uri suites suite
  while read -r uri suites; do
    for suite in $suites; do echo "deb $uri $suite main"; done
  done < <(debian_archives "$2" "$3") >"$1/etc/apt/sources.list"
}
