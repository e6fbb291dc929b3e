#!/usr/bin/env bash
# Checks scripts/install-deps against made-up systems: an os-release file, a package database
# and a Node.js of our choosing, with dpkg, apt-get, node and npm replaced by stand-ins that
# record what they were asked. Prints each failed expectation; exits non-zero if there is one.
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL [$case_name]: $*"
  failures=$((failures + 1))
}

# Lays out a system: RELEASE (a codename or "none"), the installed packages, and the version
# of the node on PATH (empty: none). The clone holds only the script and the package manifest.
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
  : >"$sys/calls"
  for tool in sed tr head dirname id touch cat grep chmod mkdir; do
    ln -s "$(command -v "$tool")" "$sys/bin/$tool"
  done
  cat >"$sys/bin/dpkg" <<EOF
#!/bin/bash
if [ "\$1" = -s ]; then grep -qx -- "\$2" "$sys/installed"; exit; fi
exec $(command -v dpkg) "\$@"
EOF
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
  chmod +x "$sys/bin/dpkg" "$sys/bin/apt-get" "$sys/bin/make-node" "$sys/bin/sudo"
  if [ -n "$node_version" ]; then "$sys/bin/make-node" "$node_version"; fi
}

# Runs the script on the system laid out last; sets status, out and err.
run_script() {
  status=0
  PATH=$sys/bin TARNY_OS_RELEASE=$sys/os-release /bin/bash "$sys/repo/scripts/install-deps" \
    >"$sys/out" 2>"$sys/err" || status=$?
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
libfmt-dev libgtest-dev libgmock-dev ca-certificates curl chromium fonts-dejavu-core"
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

for spec in "bookworm-debian-node bookworm 18.19.0" "bookworm-old-nodesource bookworm 20.18.1" \
  "trixie-old-own-node trixie 18.20.4"; do
  read -r case_name release version <<<"$spec"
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
