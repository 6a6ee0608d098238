#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian packages that a group of work needs and this machine
# lacks; says in one line what it installed.
#   scripts/install-deps.sh [GROUP...]      (default: programs tests)
# Groups:
#   build     the compiler and CMake (all that make and make demo need)
#   programs  the libraries of kvx9306 and kvx9306sim, and of the cabinets
#   demo      what make demo's tour runs besides the programs (lspci, setpci)
#   tests     GoogleTest and the programs the tests run (lspci, tmux, man...)
#   peers     the real peers that judge our output in CI (Ansible and the
#             checkers ansible-test runs under /usr/bin/python3,
#             Prometheus, the cabinet tools, libfwupd's JSON reader, flashrom)
#   deb       the Debian package build and lintian
#   bench     Google Benchmark, hyperfine, flashrom
#   fuzz      clang and libFuzzer
#   all       every group
# As root, missing packages are installed with apt-get. Otherwise the missing
# ones are named; only a missing compiler, CMake or GoogleTest (without which
# nothing can be built or tested) makes it fail.
set -e

group_build="cmake g++ make pkg-config"
group_programs="nlohmann-json3-dev libcli11-dev libfuse3-dev fuse3 libssl-dev libgcab-dev libxml2-dev libjcat-dev libglib2.0-dev"
group_tests="libgtest-dev libgmock-dev pciutils tmux util-linux strace man-db groff-base"
group_peers="jcat ansible-core ansible-lint python3-voluptuous python3-jsonschema python3-junitparser pylint python3-pycodestyle yamllint python3-venv shellcheck prometheus prometheus-node-exporter gcab appstream-util fwupd gir1.2-fwupd-2.0 gir1.2-json-1.0 python3-gi openssl flashrom jq"
group_deb="dpkg-dev debhelper lintian fakeroot bash-completion"
group_demo="pciutils"
group_bench="libbenchmark-dev hyperfine flashrom pciutils"
group_fuzz="clang-14 libfuzzer-14-dev"
essential="cmake g++ make libgtest-dev libgmock-dev"

[ $# -gt 0 ] || set -- programs tests
want=""
for g in "$@"; do
    case $g in
        all) want="$want $group_build $group_programs $group_demo $group_tests $group_peers $group_deb $group_bench $group_fuzz" ;;
        build|programs|demo|tests|peers|deb|bench|fuzz)
            eval "want=\"\$want \$group_$g\""
            # Everything else needs the compiler first.
            [ "$g" = build ] || want="$want $group_build" ;;
        *) echo "install-deps: unknown group '$g' (build programs demo tests peers deb bench fuzz all)" >&2; exit 2 ;;
    esac
done

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "install-deps: not a Debian system; install by hand:$want" >&2
    exit 0
fi

need=""
for p in $want; do
    case " $need " in *" $p "*) continue ;; esac
    # Installed, or installed with triggers still to run (usable all the same).
    case $(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null) in
        i[itW]*) ;;
        *) need="$need $p" ;;
    esac
done
[ -n "$need" ] || exit 0

if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "missing packages:$need (run as root, or install them); what needs them is left out or skipped" >&2
    for p in $need; do
        case " $essential " in *" $p "*) exit 1 ;; esac
    done
    exit 0
fi
apt-get update -qq >/dev/null 2>&1 || true
# One at a time after a failed whole: a package this release lacks must not
# keep the others out.
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need >/dev/null 2>&1; then
    for p in $need; do
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p" >/dev/null 2>&1 ||
            echo "install-deps: could not install $p" >&2
    done
fi
got=""
for p in $need; do
    case $(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null) in
        i[itW]*) got="$got $p" ;;
    esac
done
[ -z "$got" ] || echo "installed:$got"
