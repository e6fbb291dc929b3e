# shellcheck shell=bash
# Mounts left below a directory (a root the check made, or its scratch directory), as this mount
# namespace sees them in /proc/self/mountinfo (the mount point is its fifth field).

# Whether anything is mounted at or below DIR.
mounts_below() { # DIR
  awk -v p="$1" '$5 == p || index($5, p "/") == 1 { found = 1 } END { exit !found }' \
    /proc/self/mountinfo
}

# Detaches whatever is mounted at or below DIR, the deepest first.
unmount_below() { # DIR
  local m
  mounts_below "$1" || return 0
  awk -v p="$1" '$5 == p || index($5, p "/") == 1 { print $5 }' /proc/self/mountinfo |
    sort -r | while read -r m; do umount -l "$m" || say "could not unmount $m"; done
}

# Removes a scratch directory, with whatever is mounted below it first: debootstrap, stopped
# halfway, may leave /proc or /sys mounted in the root it was making there.
remove_scratch() { # DIR
  unmount_below "$1"
  rm -rf --one-file-system "$1"
}
