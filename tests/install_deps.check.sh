#!/usr/bin/env bash
# Checks scripts/install-deps against made-up systems: an os-release file, a package database,
# whether debian/control's build dependencies are met and a Node.js of our choosing, with dpkg,
# dpkg-checkbuilddeps, apt-get, node and npm replaced by stand-ins that record what they were
# asked. Prints each failed expectation; exits non-zero if there is one.
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
failures=0

expectation_failed() {
  echo "FAIL [$case_name]: $*"
  failures=$((failures + 1))
}

# Lays out a system: RELEASE (a codename or "none"), the installed packages (this machine's,
# amd64, by name; another architecture's qualified, as libfmt-dev:arm64), and the version of the
# node on PATH (empty: none). The clone holds only the script, the output helpers it sources
# and the package manifest.
# FOREIGN, when set, names the foreign architectures that dpkg already knows; MET, the builds
# whose build dependencies are installed ("native", "arm64"); with UNMETTABLE set, apt-get
# build-dep leaves them unmet.
make_system() {
  local release=$1 node_version=$2
  shift 2
  sys=$work/$case_name
  mkdir -p "$sys/repo/scripts/lib" "$sys/repo/webui" "$sys/bin"
  cp "$source_dir/scripts/install-deps" "$sys/repo/scripts/"
  cp "$source_dir/scripts/lib/output.sh" "$sys/repo/scripts/lib/"
  printf '{\n  "engines": {\n    "node": ">=20.19"\n  }\n}\n' >"$sys/repo/webui/package.json"
  if [ "$release" = none ]; then
    printf 'PRETTY_NAME="Debian GNU/Linux forky/sid"\nNAME="Debian GNU/Linux"\n' >"$sys/os-release"
  else
    printf 'PRETTY_NAME="Debian (%s)"\nVERSION_CODENAME=%s\n' "$release" "$release" >"$sys/os-release"
  fi
  printf '%s\n' "$@" >"$sys/installed"
  if [ -n "${FOREIGN:-}" ]; then echo "$FOREIGN"; fi >"$sys/foreign"
  printf '%s\n' ${MET:-} >"$sys/met"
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
  # Which build: this machine's, or the one -a names.
  cat >"$sys/bin/build-of" <<'STANDIN'
#!/bin/bash
build=native
while (($#)); do
  if [ "$1" = -a ]; then build=$2; fi
  shift
done
echo "$build"
STANDIN
  cat >"$sys/bin/dpkg-checkbuilddeps" <<STANDIN
#!/bin/bash
grep -qx "\$("$sys/bin/build-of" "\$@")" "$sys/met" && exit 0
echo "dpkg-checkbuilddeps: error: Unmet build dependencies: libfmt-dev" >&2
exit 1
STANDIN
  cat >"$sys/bin/apt-get" <<STANDIN
#!/bin/bash
echo "apt-get \$*" >>"$sys/calls"
case "\$1" in
  build-dep)
    [ -n "${UNMETTABLE:-}" ] || "$sys/bin/build-of" "\$@" >>"$sys/met"
    exit 0
    ;;
  install) ;;
  *) exit 0 ;;
esac
for p in "\$@"; do
  case "\$p" in
    -*|install) ;;
    nodejs) echo nodejs >>"$sys/installed"; "$sys/bin/make-node" 20.19.2 ;;
    *) echo "\$p" >>"$sys/installed" ;;
  esac
done
STANDIN
  cat >"$sys/bin/make-node" <<EOF
#!/bin/bash
printf '#!/bin/bash\necho v%s\n' "\$1" >"$sys/bin/node"
printf '#!/bin/bash\necho "npm \$*" >>"$sys/calls"\nmkdir -p node_modules\n' >"$sys/bin/npm"
chmod +x "$sys/bin/node" "$sys/bin/npm"
EOF
  printf '#!/bin/bash\nexec "$@"\n' >"$sys/bin/sudo"
  chmod +x "$sys/bin/dpkg" "$sys/bin/dpkg-query" "$sys/bin/dpkg-checkbuilddeps" \
    "$sys/bin/build-of" "$sys/bin/apt-get" "$sys/bin/make-node" "$sys/bin/sudo"
  if [ -n "$node_version" ]; then "$sys/bin/make-node" "$node_version"; fi
}

# Runs the script with ARGS on the system laid out last; sets status, out and err.
run_script() {
  status=0
  PATH=$sys/bin TARNY_OS_RELEASE=$sys/os-release /bin/bash "$sys/repo/scripts/install-deps" \
    "$@" >"$sys/out" 2>"$sys/err" || status=$?
  err=$(cat "$sys/err")
}

expect_status() { [ "$status" -eq "$1" ] || expectation_failed "exit status $status, expected $1 (stderr: $err)"; }
expect_calls() {
  local calls
  calls=$(cat "$sys/calls")
  [ "$calls" = "$1" ] || expectation_failed "calls were [$calls], expected [$1]"
}
expect_one_error_line() {
  local lines pattern
  lines=$(grep -c '' "$sys/err")
  [ "$lines" -eq 1 ] || expectation_failed "$lines lines on stderr, expected one: $err"
  for pattern in "$@"; do
    grep -q -- "$pattern" "$sys/err" || expectation_failed "stderr lacks '$pattern': $err"
  done
}

tools="build-essential ccache clang git ca-certificates curl chromium fonts-dejavu-core"
install="apt-get install -y -qq --no-install-recommends"
build_dep="apt-get build-dep -y -qq --no-install-recommends"
read -ra tools_list <<<"$tools"
bookworm_all=("${tools_list[@]}" libclang-rt-14-dev)
trixie_all=("${tools_list[@]}" libclang-rt-19-dev nodejs npm)

# The tools, then the build dependencies that debian/control names: apt-get resolves them.
case_name=bookworm-from-nothing
make_system bookworm 20.20.2
run_script
expect_status 0
expect_calls "apt-get update -qq
$install $tools libclang-rt-14-dev
$build_dep ./"

case_name=trixie-from-nothing
make_system trixie ""
run_script
expect_status 0
expect_calls "apt-get update -qq
$install $tools libclang-rt-19-dev nodejs npm
$build_dep ./"

case_name=trixie-all-present
MET=native make_system trixie 20.19.2 "${trixie_all[@]}"
run_script
expect_status 0
expect_calls ""

case_name=bookworm-one-tool-missing
MET=native make_system bookworm 20.20.2 "${bookworm_all[@]/chromium/}"
run_script
expect_status 0
expect_calls "apt-get update -qq
$install chromium"

# debian/control gained a build dependency since the last run: only apt-get build-dep.
case_name=bookworm-build-deps-unmet
make_system bookworm 20.20.2 "${bookworm_all[@]}"
run_script
expect_status 0
expect_calls "apt-get update -qq
$build_dep ./"

# A build dependency that apt-get cannot satisfy is not taken for success.
case_name=bookworm-build-deps-unsatisfiable
UNMETTABLE=1 make_system bookworm 20.20.2 "${bookworm_all[@]}"
run_script
expect_status 1
grep -q "Unmet build dependencies" "$sys/err" || expectation_failed "stderr does not name the unmet dependencies: $err"

# Node.js from elsewhere on Debian 13 (npm beside it): Debian's is not added.
case_name=trixie-own-node
MET=native make_system trixie 22.3.0 "${trixie_all[@]/nodejs/}"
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

# The cross build's packages come only with --cross arm64: the cross toolchain, then
# debian/control's build dependencies for arm64 without the tests', after adding the
# architecture when dpkg lacks it.
cross_build_dep="$build_dep -a arm64 -P nocheck ./"

case_name=bookworm-cross-new-architecture
MET=native make_system bookworm 20.20.2 "${bookworm_all[@]}"
run_script --cross arm64
expect_status 0
expect_calls "dpkg --add-architecture arm64
apt-get update -qq
$install crossbuild-essential-arm64
$cross_build_dep"

case_name=trixie-cross-known-architecture
MET=native FOREIGN=arm64 make_system trixie 20.19.2 "${trixie_all[@]}" crossbuild-essential-arm64
run_script --cross arm64
expect_status 0
expect_calls "apt-get update -qq
$cross_build_dep"

# Both builds' dependencies unmet: this machine's first, apt's lists fetched once.
case_name=bookworm-cross-from-nothing
FOREIGN=arm64 make_system bookworm 20.20.2 "${bookworm_all[@]}" crossbuild-essential-arm64
run_script --cross arm64
expect_status 0
expect_calls "apt-get update -qq
$build_dep ./
$cross_build_dep"

# With everything present, nothing is installed, with or without --cross.
case_name=bookworm-cross-all-present
MET="native arm64" FOREIGN=arm64 make_system bookworm 20.20.2 "${bookworm_all[@]}" \
  crossbuild-essential-arm64
run_script --cross arm64
run_script
expect_status 0
expect_calls ""

# An arm64 variant does not stand in for this machine's own package.
case_name=bookworm-arm64-variant-only
MET=native FOREIGN=arm64 make_system bookworm 20.20.2 "${bookworm_all[@]/ccache/}" ccache:arm64
run_script
expect_status 0
expect_calls "apt-get update -qq
$install ccache"

for args in "--cross armhf" "--cross" "--arch arm64"; do
  case_name="bad-arguments${args// /-}"
  make_system bookworm 20.20.2 "${bookworm_all[@]}"
  read -ra argv <<<"$args"
  run_script "${argv[@]}"
  expect_status 2
  grep -q "^install-deps: " "$sys/err" || expectation_failed "no message on stderr: $err"
  expect_calls ""
done

# The npm packages are installed once, then again only when the lock file is newer.
case_name=npm-once-per-lock
MET=native make_system trixie 20.19.2 "${trixie_all[@]}"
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
