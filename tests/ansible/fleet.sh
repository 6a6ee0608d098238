# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by run.sh: roll-outs to fleets of N machines m1..mN made by
# run.sh's machine(), with the default batches and at fleet size.

# big_fleet N FAULTY...: machines m1..mN (FAULTY ones with a 02:00.0 that
# corrupts what it programs), copies mK.before, and an inventory.
big_fleet() {
    n=$1
    shift
    images
    {
        echo "[kvx9306_fleet]"
        i=1
        while [ "$i" -le "$n" ]; do
            m=m$i
            extra=""
            for f in "$@"; do [ "$f" = "$m" ] && extra="fault_corrupt_program = 100000"; done
            machine $m "$extra"
            cp -r $m $m.before
            echo "$m kvx9306_environment='{\"KVX_SIM\": \"$tmp/$m/machine.ini\"}'" \
                "kvx9306_image_dir=$tmp/$m/images kvx9306_backup_dir=$tmp/$m/backups"
            i=$((i + 1))
        done
        echo "[kvx9306_fleet:vars]"
        echo "ansible_connection=local"
        echo "ansible_python_interpreter={{ ansible_playbook_python }}"
        echo "kvx9306_binary=$bin/kvx9306"
        echo "kvx9306_expected_hosts=3"
        echo "kvx9306_become=false"
    } >inventory
}

# The report line of a machine, exactly.
has_line() { grep -q "\"$1\"" out.txt || { cat out.txt; fail "report line '$1'"; }; }
updated() { for m in "$@"; do same_roms $m m1.fresh || fail "$m was not updated"; has_line "$m: skipped 1, updated 2"; done; }
untouched() {
    for m in "$@"; do
        same_roms $m $m.before || fail "$m was written, though not reached"
        has_line "$m: not reached"
        if grep -q "^$m  *:" out.txt; then cat out.txt; fail "$m is in the recap"; fi
    done
}

# The ROMs an updated machine has, for comparison.
fresh_roms() {
    machine m1.fresh
    KVX_SIM="$tmp/m1.fresh/machine.ini" "$bin/kvx9306" --json update "$tmp/new708.bin" --yes \
        --backup-dir "$tmp" >/dev/null 2>&1 || true
    rm -rf m1.fresh/kvx9306-state
}

rollout_batches() {
    # Four machines, the default batches: one machine each (25 % of 4).
    big_fleet 4 m2
    fresh_roms
    # Every failure allowed: m2 fails alone in its batch, the others are
    # still reached and updated; the report names all four, the run fails.
    if run -e kvx9306_max_fail_percentage=100; then cat out.txt; fail "a roll-out with a failed machine passed"; fi
    updated m1 m3 m4
    # The playbook rolls the faulty card back to its backup: the machine
    # still fails, and its ROMs are what they were.
    has_line "m2: rolled_back 1, skipped 1, updated 1"
    cmp -s m2/02-00-0.rom m2.before/02-00-0.rom || fail "m2's faulty controller was not rolled back"
    grep -q "^m2  *: .* failed=1 " out.txt || { cat out.txt; fail "m2 is not failed in the recap"; }
    for m in m1 m3 m4; do grep -q "^$m  *: .* failed=0 " out.txt || { cat out.txt; fail "$m in the recap"; }; done
    if grep -q "not reached" out.txt; then cat out.txt; fail "a machine was not reached"; fi

    # The default limit (0 %): the first machine fails, so the roll-out
    # stops after it and says which machines it did not reach.
    rm -rf m1 m2 m3 m4
    for m in m1 m2 m3 m4; do cp -r $m.before $m; done
    machine m1 "fault_corrupt_program = 100000"
    machine m2
    if run; then cat out.txt; fail "a roll-out whose first machine failed passed"; fi
    has_line "m1: rolled_back 1, skipped 1, updated 1"
    untouched m2 m3 m4
    has_line "stopped after this batch; not reached: m2 m3 m4"

    # A machine that does not answer is a failed machine, counted against
    # the limit, not the end of the roll-out.
    machine m1
    for m in m2 m3 m4; do rm -rf $m; cp -r $m.before $m; done
    machine m2
    # (ssh's control sockets too in $tmp, for a user without a home.)
    export ANSIBLE_SSH_CONTROL_PATH_DIR="$tmp/.ansible/cp"
    sed -i 's/^m3 /m3 ansible_connection=ssh ansible_host=127.0.0.1 ansible_port=9 ansible_ssh_common_args="-o ConnectTimeout=2" /' inventory
    if run -e kvx9306_max_fail_percentage=100; then cat out.txt; fail "a roll-out with an unreachable machine passed"; fi
    updated m1 m2 m4
    grep -q "\"m3: failed before the update at Image (or the remote's folder) on the machine: unreachable: " out.txt ||
        { cat out.txt; fail "m3 is not reported unreachable"; }
}

rollout_fleet() {
    # 50 machines, m17 with a faulty card, 25 at once in batches of 1, 25, 24:
    # up to 10 % of a batch may fail.
    big_fleet 50 m17
    fresh_roms
    ANSIBLE_FORKS=25 run -e '{"kvx9306_serial": [1, "50%"], "kvx9306_max_fail_percentage": 10}' &&
        { cat out.txt; fail "the roll-out passed with a failed machine"; }
    [ "$(grep -c '^PLAY \[Roll out KVX9306 firmware\]' out.txt)" = 3 ] || { cat out.txt; fail "not three batches"; }
    i=1
    while [ $i -le 50 ]; do
        [ $i = 17 ] || updated m$i
        i=$((i + 1))
    done
    has_line "m17: rolled_back 1, skipped 1, updated 1"
    cmp -s m17/02-00-0.rom m17.before/02-00-0.rom || fail "m17's faulty controller was not rolled back"
    grep -q "^m17  *: .* failed=1 " out.txt || { cat out.txt; fail "m17 is not failed in the recap"; }
    [ "$(grep -c '^m[0-9]*  *: .* failed=0 ' out.txt)" = 49 ] || { cat out.txt; fail "not 49 machines without failure in the recap"; }
    if grep -q "not reached" out.txt; then cat out.txt; fail "a machine was not reached"; fi
}
