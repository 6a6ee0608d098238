#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# ansible-test sanity on this collection, offline, with Debian's packages.
#   tests/sanity.sh [ansible-test sanity options...]
# ansible-test runs most checkers (validate-modules, import, yamllint, pep8,
# pylint, ansible-doc) in virtual environments it fills with pip from the
# network. Here each such environment is made beforehand at the path
# ansible-test asks for, with include-system-site-packages = true, so the
# checkers run with Debian's pylint, pycodestyle, yamllint, voluptuous and
# PyYAML under /usr/bin/python3 and nothing is downloaded. The environments
# live under HOME (set it to a temporary folder to keep yours clean).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
case $here in
*/ansible_collections/kvx/kvx9306) ;;
*) echo "sanity.sh: the collection must be at .../ansible_collections/kvx/kvx9306 (is $here)" >&2; exit 2 ;;
esac
cd "$here"
python=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The changelog checker lints changelogs/ with antsibull-changelog, which
# Debian does not package: without it that one checker is skipped, said here.
if ! /usr/bin/python3 -c 'import antsibull_changelog' 2>/dev/null; then
    echo "sanity.sh: antsibull-changelog not installed; the changelog checker is skipped"
    set -- --skip-test changelog "$@"
fi
# Each round seeds the environment ansible-test stopped at; one per checker.
rounds=0
while [ $rounds -lt 12 ]; do
    rounds=$((rounds + 1))
    if ansible-test sanity --color no --python "$python" "$@" >"$out" 2>&1; then
        cat "$out"
        exit 0
    fi
    venv=$(sed -n 's|^FATAL: Python [0-9.]* at "\(.*\)/bin/python" does not have pip available.*|\1|p' "$out")
    if [ -z "$venv" ]; then
        cat "$out"
        exit 1
    fi
    echo "seeding $venv from the system's packages"
    rm -rf "$venv"
    /usr/bin/python3 -m venv --system-site-packages --without-pip "$venv"
    # What ansible-test records of PyYAML: true when it has libyaml.
    /usr/bin/python3 -c 'import yaml; print("true" if hasattr(yaml, "CLoader") else "false")' >"$venv/meta.yaml.json"
    echo '[]' >"$venv/meta.install.json"
    touch "$venv/marker.txt"
done
cat "$out"
echo "sanity.sh: ansible-test kept asking for new environments" >&2
exit 1
