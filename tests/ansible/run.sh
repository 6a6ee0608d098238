#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The Ansible modules and the roll-out playbook, run by a real ansible-playbook
# against simulated machines in a temporary folder.
#   run.sh doc|modules|failures|rollout_check|rollout|rollout_batches|rollout_fleet|sanity|lint|integration|galaxy BIN_DIR [VERSION]
# BIN_DIR holds kvx9306 and kvx9306img. Exits 77 (skipped) when ansible-playbook
# or kvx9306 is missing.
set -eu
what=$1
bin=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
contrib=$(cd "$here/../../contrib/ansible" && pwd)

if ! command -v ansible-playbook >/dev/null 2>&1 || ! command -v ansible-doc >/dev/null 2>&1; then
    echo "SKIP: ansible-playbook/ansible-doc not installed (Debian package ansible-core)"
    exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Nothing from the user's own Ansible set-up, nothing written outside $tmp.
unset ANSIBLE_CONFIG
export ANSIBLE_HOME="$tmp/.ansible" ANSIBLE_LOCAL_TEMP="$tmp/.ansible/tmp" ANSIBLE_REMOTE_TEMP="$tmp/.ansible/tmp"
# The events files the firmware module keeps by default, too.
export TMPDIR="$tmp"
# The collection as Ansible finds an installed one: under a collections path,
# in ansible_collections/NAMESPACE/NAME.
mkdir -p "$tmp/collections/ansible_collections/kvx"
ln -s "$contrib" "$tmp/collections/ansible_collections/kvx/kvx9306"
export ANSIBLE_COLLECTIONS_PATH="$tmp/collections"
export ANSIBLE_PIPELINING=1 ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_DEPRECATION_WARNINGS=0 ANSIBLE_FORCE_COLOR=0
# Nor the programs' variables the caller exported (a fleet admin's
# KVX_RUN_DIR, KVX_STATE_DIR ...): the playbooks' runs keep to $tmp.
for v in $(env | sed -n 's/^\(KVX_[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$v"; done
export KVX_RUN_DIR="$tmp/run"
# Ansible runs a local task in its playbook's folder, and kvx9306 keeps its
# backups in the folder it runs in unless told otherwise: the playbooks run
# from a copy in $tmp, so that such a run finds a folder it may write, for any
# user, and leaves nothing in the checkout.
mkdir "$tmp/plays"
cp "$here"/*.yml "$tmp/plays/"
cd "$tmp"

. "$here/machine.sh"

images() {
    if [ ! -x "$bin/kvx9306" ]; then
        echo "SKIP: kvx9306 is not built (nlohmann-json or CLI11 missing; make check installs them)"
        exit 77
    fi
    if [ ! -x "$bin/kvx9306img" ]; then
        echo "SKIP: kvx9306img is not built (CLI11 missing or KVX_WITH_IMG=OFF); it makes the images"
        exit 77
    fi
    "$bin/kvx9306img" build --family 708 --version 210708700100 -o old708.bin >/dev/null
    "$bin/kvx9306img" build --family 708 --version 210708700200 -o new708.bin >/dev/null
    "$bin/kvx9306img" build --family 607 --version 190218010204 -o new607.bin >/dev/null
    # A remote of one 708-family cabinet, where the build has cabinets.
    "$bin/kvx9306img" build --family 708 --version 210708700300 -o next708.bin >/dev/null
    mkdir remote
    if "$bin/kvx9306img" cab next708.bin -o remote/next708.cab --date 2026-11-01 >/dev/null 2>&1; then
        "$bin/kvx9306img" metadata remote -o remote/firmware.xml.gz >/dev/null
    else
        rm -r remote
    fi
    printf '[Custom]\nSVID = 1234\nSSID = 5678\n' >cust.cfg
    # What the 607 controller runs after new607.bin customised by cust.cfg, and IDs it does not carry.
    printf '[Custom]\nFWVERSION1 = 190218\nFWVERSION2 = 010204\nCheckSVID = 1234\nCheckSSID = 5678\n' >check607.cfg
    printf '[Custom]\nFWVERSION1 = 190218\nFWVERSION2 = 010204\nCheckSVID = 1234\nCheckSSID = 9999\n' >check607-other.cfg
    head -c 4096 /dev/urandom >junk.bin
}

# ROM files of DIR equal those of DIR2 (0) or not.
same_roms() { for r in 01-00-0 02-00-0 03-00-0; do cmp -s "$1/$r.rom" "$2/$r.rom" || return 1; done; }

# A fleet of four machines m1-m4 in an inventory; m2's second controller
# fails to program. run ARGS runs rollout.yml on it into out.txt.
fleet() {
    images
    for m in m1 m2 m3 m4; do
        if [ $m = m2 ]; then machine $m "fault_corrupt_program = 100000"; else machine $m; fi
        cp -r $m $m.before
    done
    {
        echo "[kvx9306_fleet]"
        for m in m1 m2 m3 m4; do
            echo "$m kvx9306_environment='{\"KVX_SIM\": \"$tmp/$m/machine.ini\"}'" \
                "kvx9306_image_dir=$tmp/$m/images kvx9306_backup_dir=$tmp/$m/backups"
        done
        echo "[kvx9306_fleet:vars]"
        echo "ansible_connection=local"
        echo "ansible_python_interpreter={{ ansible_playbook_python }}"
        echo "kvx9306_binary=$bin/kvx9306"
        echo "kvx9306_expected_hosts=3"
        echo "kvx9306_become=false"
    } >inventory
}
run() { ansible-playbook -i inventory kvx.kvx9306.rollout -e firmware_image="$tmp/new708.bin" "$@" >out.txt 2>&1; }

case $what in
doc)
    for m in kvx9306_facts kvx9306_firmware; do
        out=$(ansible-doc "kvx.kvx9306.$m") || fail "ansible-doc $m"
        printf '%s\n' "$out" | grep -q "^> KVX.KVX9306.$(echo "$m" | tr a-z A-Z) " || fail "ansible-doc $m: no heading"
        for section in OPTIONS EXAMPLES "RETURN VALUES"; do
            printf '%s\n' "$out" | grep -q "^$section" || fail "ansible-doc $m: no $section"
        done
    done
    # One of image and metadata is required (modules.yml holds the module to it).
    for o in image metadata; do
        ansible-doc kvx.kvx9306.kvx9306_firmware | grep -q "^- $o" || fail "$o is not shown as an option"
    done
    ansible-playbook -i localhost, --syntax-check "$contrib/playbooks/rollout.yml" >/dev/null || fail "rollout.yml syntax"
    echo "ansible-doc renders both modules; rollout.yml parses"
    ;;
modules)
    images
    machine good
    mkdir backups backups-forced backups-607
    ansible-playbook -i localhost, "$tmp/plays/modules.yml" -e work="$tmp" -e bin="$bin" || fail "modules.yml"
    ;;
failures)
    images
    machine good
    machine bad "fault_corrupt_program = 100000"
    mkdir backups-bad
    printf '#!/bin/sh\necho %s\n' "'{\"version\": 2, \"changed\": false, \"hosts\": [], \"errors\": []}'" >says-version-2
    printf '#!/bin/sh\n' >says-nothing
    chmod +x says-version-2 says-nothing
    # kvx9306, sent SIGTERM while it waits for the writer of its image FIFO;
    # the wrapper then ends by the same signal, as kvx9306 did.
    mkfifo waiting.bin
    cat >ends-by-sigterm <<EOF
#!/bin/sh
"$bin/kvx9306" "\$@" &
pid=\$!
i=0
while [ \$i -lt 3000 ] && ! ls -l /proc/\$pid/fd 2>/dev/null | grep -q waiting.bin; do sleep 0.01; i=\$((i + 1)); done
kill -TERM \$pid
wait \$pid
st=\$?
[ \$st -gt 128 ] && kill -\$((st - 128)) \$\$
exit \$st
EOF
    chmod +x ends-by-sigterm
    ansible-playbook -i localhost, "$tmp/plays/failures.yml" -e work="$tmp" -e bin="$bin" || fail "failures.yml"
    # While another run holds the machine's lock.
    cp -r good good.before
    flock good/machine.ini ansible-playbook -i localhost, "$tmp/plays/lock.yml" -e work="$tmp" -e bin="$bin" \
        || fail "lock.yml"
    same_roms good good.before || fail "a ROM changed while the lock was held"
    ;;
rollout_check)
    fleet
    # Check mode: the plan for every machine, nothing written, no backup.
    run --check -e '{"kvx9306_serial": [4]}' || { cat out.txt; fail "rollout --check"; }
    for m in m1 m2 m3 m4; do
        same_roms $m $m.before || fail "--check changed a ROM of $m"
        [ ! -e $m/backups ] || fail "--check made backups on $m"
        grep -q "\"$m: skipped 1, would_update 2\"" out.txt || { cat out.txt; fail "--check report of $m"; }
    done
    # The same from a remote's folder (where the build has cabinets): its
    # 708-family release for the two 708 controllers of each machine.
    if [ -d remote ]; then
        run --check -e '{"kvx9306_serial": [4]}' -e firmware_metadata="$tmp/remote" ||
            { cat out.txt; fail "rollout --check from metadata"; }
        for m in m1 m2 m3 m4; do
            same_roms $m $m.before || fail "--check from metadata changed a ROM of $m"
            grep -q "\"$m: skipped 1, would_update 2\"" out.txt || { cat out.txt; fail "--check report of $m from metadata"; }
        done
    fi
    ;;
rollout)
    fleet
    # Batches m1 | m2 m3 | m4: m2 fails, which is more than 0 % of its batch,
    # so the roll-out stops before m4.
    if run -e '{"kvx9306_serial": [1, 2]}'; then cat out.txt; fail "rollout passed with a failing machine"; fi
    for m in m1 m3; do same_roms $m $m.before && fail "$m was not updated"; done
    # Written, failed, and rolled back by the playbook's default: as it was.
    grep -q "\"m2: rolled_back 1, skipped 1, updated 1\"" out.txt || { cat out.txt; fail "m2 was not rolled back"; }
    cmp -s m2/02-00-0.rom m2.before/02-00-0.rom || fail "m2's failing controller was not rolled back"
    same_roms m4 m4.before || fail "m4 was updated after the roll-out should have stopped"
    for m in m1 m3; do grep -q "^$m  *: .* failed=0 " out.txt || { cat out.txt; fail "$m in the recap"; }; done
    grep -q "^m2  *: .* failed=1 " out.txt || { cat out.txt; fail "m2 in the recap"; }
    grep -q "0000:02:00.0: " out.txt || { cat out.txt; fail "the failing controller is not named"; }
    if grep -q "^m4 " out.txt; then cat out.txt; fail "m4 was reached"; fi
    # The report still runs at the stop and names who was not reached.
    for line in "m1: skipped 1, updated 2" "m2: rolled_back 1, skipped 1, updated 1" "m4: not reached" \
                "stopped after this batch; not reached: m4"; do
        grep -q "\"$line\"" out.txt || { cat out.txt; fail "report line '$line'"; }
    done

    # m2 mended: the same roll-out again finishes, leaving m1 and m3 alone.
    machine m2
    run -e '{"kvx9306_serial": [4]}' || { cat out.txt; fail "second roll-out"; }
    for m in m1 m3; do
        grep -q "\"$m: skipped 1, up_to_date 2\"" out.txt || { cat out.txt; fail "$m was not left alone"; }
    done
    for m in m2 m4; do
        grep -q "\"$m: skipped 1, updated 2\"" out.txt || { cat out.txt; fail "report of $m"; }
        same_roms $m m1 || fail "$m's ROMs differ from m1's"
    done
    [ "$(ls m4/backups/*.bin | wc -l)" = 2 ] || fail "m4 has not two backups"
    ;;
rollout_batches)
    . "$here/fleet.sh"
    rollout_batches
    ;;
rollout_fleet)
    . "$here/fleet.sh"
    rollout_fleet
    ;;
galaxy)
    # The tarball Galaxy takes, installed the way the README says, used by
    # the modules' full names from where it was installed.
    version=${3:?run.sh galaxy BIN_DIR VERSION}
    [ "$(sed -n 's/^version: *//p' "$contrib/galaxy.yml")" = "$version" ] ||
        fail "galaxy.yml's version is not the project's $version"
    ansible-galaxy collection build --output-path "$tmp/dist" "$contrib" >build.txt 2>&1 || { cat build.txt; fail "collection build"; }
    tarball="$tmp/dist/kvx-kvx9306-$version.tar.gz"
    [ -f "$tarball" ] || fail "no $tarball"
    if tar -tzf "$tarball" | grep -q '^tests/output\|\.tar\.gz$'; then fail "the tarball holds test output"; fi
    ansible-galaxy collection install --offline -p "$tmp/installed" "$tarball" >install.txt 2>&1 ||
        { cat install.txt; fail "collection install"; }
    grep -q "\"version\": \"$version\"" "$tmp/installed/ansible_collections/kvx/kvx9306/MANIFEST.json" ||
        fail "MANIFEST.json does not say $version"
    images
    machine good
    cat >uses.yml <<EOF
- name: The installed collection by its full names
  hosts: localhost
  connection: local
  gather_facts: false
  vars:
    ansible_python_interpreter: "{{ ansible_playbook_python }}"
  environment:
    KVX_SIM: $tmp/good/machine.ini
  tasks:
    - name: Facts
      kvx.kvx9306.kvx9306_facts:
        binary: $bin/kvx9306
    - name: A dry run
      kvx.kvx9306.kvx9306_firmware:
        image: $tmp/new708.bin
        binary: $bin/kvx9306
      check_mode: true
      register: plan
    - name: Both work
      ansible.builtin.assert:
        that:
          - kvx9306_hosts | length == 3
          - plan is changed
EOF
    ANSIBLE_COLLECTIONS_PATH="$tmp/installed" ansible-playbook -i localhost, uses.yml >out.txt 2>&1 ||
        { cat out.txt; fail "a playbook with the installed collection"; }
    ;;
sanity | lint | integration)
    # A copy where ansible-test wants a collection, outside any git tree.
    col="$tmp/src/ansible_collections/kvx/kvx9306"
    mkdir -p "$col"
    (cd "$contrib" && tar --exclude=./tests/output -cf - .) | (cd "$col" && tar -xf -)
    export HOME="$tmp/home"
    mkdir -p "$HOME"
    cd "$col"
    if [ $what = sanity ]; then
        command -v ansible-test >/dev/null 2>&1 || { echo "SKIP: ansible-test not installed (ansible-core)"; exit 77; }
        sh tests/sanity.sh || fail "ansible-test sanity"
    elif [ $what = integration ]; then
        command -v ansible-test >/dev/null 2>&1 || { echo "SKIP: ansible-test not installed (ansible-core)"; exit 77; }
        [ -x "$bin/kvx9306" ] && [ -x "$bin/kvx9306img" ] || { echo "SKIP: kvx9306 or kvx9306img is not built"; exit 77; }
        # ansible-test runs the playbooks with the environment and home folder
        # of the user's passwd entry, not this script's: the remote temporary
        # folder goes in as a variable (its extra variables) so that a user
        # whose home cannot be written (nobody's /nonexistent) runs them too.
        printf 'kvx9306_bin_dir: %s\nansible_remote_tmp: %s\n' "$bin" "$ANSIBLE_REMOTE_TEMP" \
            >tests/integration/integration_config.yml
        ansible-test integration --color no --python "$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')" \
            || fail "ansible-test integration"
    else
        command -v ansible-lint >/dev/null 2>&1 || { echo "SKIP: ansible-lint not installed"; exit 77; }
        # ansible-lint on Ansible 2.14 takes the collections root as the
        # parent of ANSIBLE_COLLECTIONS_PATH.
        ANSIBLE_COLLECTIONS_PATH="$tmp/src/ansible_collections" ansible-lint --offline --nocolor \
            || fail "ansible-lint"
    fi
    ;;
*)
    echo "usage: run.sh doc|modules|failures|rollout_check|rollout|rollout_batches|rollout_fleet|sanity|lint|integration|galaxy BIN_DIR [VERSION]" >&2
    exit 2
    ;;
esac
echo "PASS: $what"
