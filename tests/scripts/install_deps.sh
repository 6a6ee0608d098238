#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# scripts/install-deps.sh reads dpkg's states as dpkg means them: a package
# installed with triggers still pending (or awaited) is installed, one only
# unpacked or half-configured is not. dpkg-query, id and apt-get are
# stand-ins on PATH, so nothing is installed.
# Usage: install_deps.sh SOURCE_DIR
set -u
top=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kvx-deps.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'X'
#!/bin/sh
# -W -f=FORMAT PACKAGE: the state the test gives every package.
printf '%s' "$KVX_TEST_STATE"
X
printf '#!/bin/sh\necho 1000\n' >"$work/bin/id"
printf '#!/bin/sh\necho "apt-get must not run" >&2\nexit 1\n' >"$work/bin/apt-get"
chmod +x "$work/bin/"*
bad=0
for state in "ii " "it " "iW " "iU " "iF " "un "; do
    err=$(PATH="$work/bin:$PATH" KVX_TEST_STATE="$state" sh "$top/scripts/install-deps.sh" build 2>&1 >/dev/null)
    case $state in
    i[itW]*) want="" ;;
    *) want="missing packages: cmake g++ make pkg-config (run as root, or install them); what needs them is left out or skipped" ;;
    esac
    if [ "$err" != "$want" ]; then
        echo "dpkg state '$state': said '$err', expected '$want'"
        bad=1
    fi
done
[ $bad = 0 ] && echo "install-deps: dpkg's states read as dpkg means them"
exit $bad
