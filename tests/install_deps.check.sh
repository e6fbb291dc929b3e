#!/usr/bin/env bash
# Checks scripts/install-deps against made-up systems: an os-release file, a package database
# and a Node.js of our choosing, with dpkg, apt-get, node and npm replaced by stand-ins that
# record what they were asked. Prints each failed expectation; exits non-zero if there is one.
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL [$case_name]: $*"
  failures=$((failures + 1))
}

# Lays out a system: RELEASE (a codename or "none"), the installed packages (this machine's,
# amd64, by name; another architecture's qualified, as libfmt-dev:arm64), and the version of the
# node on PATH (empty: none). The clone holds only the script and the package manifest.
# FOREIGN, when set, names the foreign architectures that dpkg already knows.
make_system() {
  local release=$1 node_version=$2
  shift 2
  sys=$work/$case_name
  mkdir -p "$sys/repo/scripts" "$sys/repo/webui" "$sys/bin"
  cp "$source_dir/scripts/install-deps" "$sys/repo/scripts/"
  printf '{\n  "engines": {\n    "node": ">=20.19"\n  }\n}\n' >"$sys/repo/webui/package.json"
  if [ "$release" = none ]; then
    printf 'PRETTY_NAME="Debian GNU/Linux forky/sid"\nNAME="Debian GNU/Linux"\n' >"$sys/os-release"
  else
    printf 'PRETTY_NAME="Debian (%s)"\nVERSION_CODENAME=%s\n' "$release" "$release" >"$sys/os-release"
  fi
  printf '%s\n' "$@" >"$sys/installed"
  if [ -n "${FOREIGN:-}" ]; then echo "$FOREIGN"; fi >"$sys/foreign"
  : >"$sys/calls"
  for tool in sed tr head dirname id touch cat grep chmod mkdir awk; do
    ln -s "$(command -v "$tool")" "$sys/bin/$tool"
  done
  # As the real ones answer: a bare name matches every installed variant (dpkg-query -W lists
  # them all; dpkg -s refuses the ambiguity), a qualified one that variant only.
  cat >"$sys/bin/dpkg-query" <<STANDIN
#!/bin/bash
[ "\$1" = -W ] || exit 2
name=\${!#}
found=1
while read -r p; do
  if [ "\$p" = "\$name" ]; then
    if [[ "\$name" == *:* ]]; then echo "ii \${name##*:}"; else echo "ii amd64"; fi
    found=0
  elif [[ "\$name" != *:* && "\$p" == "\$name":* ]]; then
    echo "ii \${p##*:}"
    found=0
  fi
done <"$sys/installed"
exit \$found
STANDIN
  cat >"$sys/bin/dpkg" <<STANDIN
#!/bin/bash
case "\$1" in
  -s)
    [ "\$(grep -c -e "^\$2\\\$" -e "^\$2:" "$sys/installed")" -le 1 ] || exit 2
    grep -qx -- "\$2" "$sys/installed"
    ;;
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) cat "$sys/foreign" ;;
  --add-architecture) echo "dpkg \$*" >>"$sys/calls"; echo "\$2" >>"$sys/foreign" ;;
  *) exec $(command -v dpkg) "\$@" ;;
esac
STANDIN
  cat >"$sys/bin/apt-get" <<EOF
#!/bin/bash
echo "apt-get \$*" >>"$sys/calls"
[ "\$1" = install ] || exit 0
for p in "\$@"; do
  case "\$p" in
    -*|install) ;;
    nodejs) echo nodejs >>"$sys/installed"; "$sys/bin/make-node" 20.19.2 ;;
    *) echo "\$p" >>"$sys/installed" ;;
  esac
done
EOF
  cat >"$sys/bin/make-node" <<EOF
#!/bin/bash
printf '#!/bin/bash\necho v%s\n' "\$1" >"$sys/bin/node"
printf '#!/bin/bash\necho "npm \$*" >>"$sys/calls"\nmkdir -p node_modules\n' >"$sys/bin/npm"
chmod +x "$sys/bin/node" "$sys/bin/npm"
EOF
  printf '#!/bin/bash\nexec "$@"\n' >"$sys/bin/sudo"
  chmod +x "$sys/bin/dpkg" "$sys/bin/dpkg-query" "$sys/bin/apt-get" "$sys/bin/make-node" \
    "$sys/bin/sudo"
  if [ -n "$node_version" ]; then "$sys/bin/make-node" "$node_version"; fi
}

# Runs the script with ARGS on the system laid out last; sets status, out and err.
run_script() {
  status=0
  PATH=$sys/bin TARNY_OS_RELEASE=$sys/os-release /bin/bash "$sys/repo/scripts/install-deps" \
    "$@" >"$sys/out" 2>"$sys/err" || status=$?
  err=$(cat "$sys/err")
}

expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1 (stderr: $err)"; }
expect_calls() {
  local calls
  calls=$(cat "$sys/calls")
  [ "$calls" = "$1" ] || fail "calls were [$calls], expected [$1]"
}
expect_one_error_line() {
  local lines pattern
  lines=$(grep -c '' "$sys/err")
  [ "$lines" -eq 1 ] || fail "$lines lines on stderr, expected one: $err"
  for pattern in "$@"; do
    grep -q -- "$pattern" "$sys/err" || fail "stderr lacks '$pattern': $err"
  done
}

common="build-essential cmake ninja-build ccache pkg-config clang libcurl4-openssl-dev \
libfmt-dev libgtest-dev libgmock-dev ca-certificates curl chromium fonts-dejavu-core debhelper"
install="apt-get install -y -qq --no-install-recommends"
read -ra common_list <<<"$common"
bookworm_all=("${common_list[@]}" libclang-rt-14-dev libboost1.81-dev libboost-json1.81-dev)
trixie_all=("${common_list[@]}" libclang-rt-19-dev libboost1.83-dev libboost-json1.83-dev nodejs npm)

case_name=bookworm-from-nothing
make_system bookworm 20.20.2
run_script
expect_status 0
expect_calls "apt-get update -qq
$install $common libclang-rt-14-dev libboost1.81-dev libboost-json1.81-dev"

case_name=trixie-from-nothing
make_system trixie ""
run_script
expect_status 0
expect_calls "apt-get update -qq
$install $common libclang-rt-19-dev libboost1.83-dev libboost-json1.83-dev nodejs npm"

case_name=trixie-all-present
make_system trixie 20.19.2 "${trixie_all[@]}"
run_script
expect_status 0
expect_calls ""

case_name=bookworm-one-missing
make_system bookworm 20.20.2 "${bookworm_all[@]/chromium/}"
run_script
expect_status 0
expect_calls "apt-get update -qq
$install chromium"

# Node.js from elsewhere on Debian 13 (npm beside it): Debian's is not added.
case_name=trixie-own-node
make_system trixie 22.3.0 "${trixie_all[@]/nodejs/}"
run_script
expect_status 0
expect_calls ""

for row in "bookworm-debian-node bookworm 18.19.0" "bookworm-old-nodesource bookworm 20.18.1" \
  "trixie-old-own-node trixie 18.20.4"; do
  read -r case_name release version <<<"$row"
  packages=("${bookworm_all[@]}")
  [ "$release" = trixie ] && packages=("${trixie_all[@]}")
  make_system "$release" "$version" "${packages[@]}"
  run_script
  expect_status 1
  expect_one_error_line "Node.js $version found" "needs 20.19 or later" NodeSource "Debian 13"
  expect_calls ""
done

# A plain Debian 12 has no Node.js at all: it stops before installing anything, Debian's 18
# included.
case_name=bookworm-no-node
make_system bookworm ""
run_script
expect_status 1
expect_one_error_line "no Node.js found" "needs 20.19 or later" NodeSource
expect_calls ""

for release in bullseye none; do
  case_name=unsupported-$release
  make_system "$release" 20.20.2
  run_script
  expect_status 1
  expect_one_error_line "Debian 12 (bookworm) and Debian 13 (trixie) are supported"
  expect_calls ""
done

# The cross build's packages come only with --cross arm64: the cross toolchain and the arm64
# variants of the server's libraries, after adding the architecture when dpkg lacks it.
cross_bookworm="crossbuild-essential-arm64 libboost1.81-dev:arm64 libboost-json1.81-dev:arm64 \
libcurl4-openssl-dev:arm64 libfmt-dev:arm64"
cross_trixie="crossbuild-essential-arm64 libboost1.83-dev:arm64 libboost-json1.83-dev:arm64 \
libcurl4-openssl-dev:arm64 libfmt-dev:arm64"
read -ra cross_bookworm_list <<<"$cross_bookworm"

case_name=bookworm-cross-new-architecture
make_system bookworm 20.20.2 "${bookworm_all[@]}"
run_script --cross arm64
expect_status 0
expect_calls "dpkg --add-architecture arm64
apt-get update -qq
$install $cross_bookworm"

case_name=trixie-cross-known-architecture
FOREIGN=arm64 make_system trixie 20.19.2 "${trixie_all[@]}"
run_script --cross arm64
expect_status 0
expect_calls "apt-get update -qq
$install $cross_trixie"

# With the arm64 variants beside this machine's, nothing is missing, with or without --cross.
case_name=bookworm-cross-all-present
FOREIGN=arm64 make_system bookworm 20.20.2 "${bookworm_all[@]}" "${cross_bookworm_list[@]}"
run_script --cross arm64
run_script
expect_status 0
expect_calls ""

# An arm64 variant does not stand in for this machine's own package.
case_name=bookworm-arm64-variant-only
FOREIGN=arm64 make_system bookworm 20.20.2 "${bookworm_all[@]/libfmt-dev/}" libfmt-dev:arm64
run_script
expect_status 0
expect_calls "apt-get update -qq
$install libfmt-dev"

for args in "--cross armhf" "--cross" "--arch arm64"; do
  case_name="bad-arguments${args// /-}"
  make_system bookworm 20.20.2 "${bookworm_all[@]}"
  read -ra argv <<<"$args"
  run_script "${argv[@]}"
  expect_status 2
  grep -q "^install-deps: " "$sys/err" || fail "no message on stderr: $err"
  expect_calls ""
done

# The npm packages are installed once, then again only when the lock file is newer.
case_name=npm-once-per-lock
make_system trixie 20.19.2 "${trixie_all[@]}"
echo '{}' >"$sys/repo/webui/package-lock.json"
touch -d '-1 minute' "$sys/repo/webui/package-lock.json"
run_script
run_script
expect_status 0
expect_calls "npm ci --no-audit --no-fund"
touch "$sys/repo/webui/package-lock.json" -d '+1 minute'
run_script
expect_status 0
expect_calls "npm ci --no-audit --no-fund
npm ci --no-audit --no-fund"

if ((failures)); then
  echo "install-deps: $failures expectations failed"
  exit 1
fi
echo "install-deps: every case as expected"
