#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: contributors to the kvx.kvx9306 collection
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: kvx9306_firmware
short_description: Updates the firmware ROM of the KVX9306 USB 3.1 host controllers of a machine
description:
  - Runs C(kvx9306 --json update IMAGE --yes) on the managed machine. C(kvx9306) validates
    the image, backs up each controller it will change, writes and verifies the ROM and
    reports each controller as C(updated), C(up_to_date), C(skipped) or C(failed).
  - By default only the erase blocks whose bytes differ are erased and programmed, and every
    byte written is read back; the ROM left is the one a whole rewrite leaves. I(full) rewrites
    the whole image as C(KVX9306FWDL /U) does.
  - A controller that already runs the image's version and whose ROM holds the image is
    left alone (unless I(force)), so the task is idempotent and a roll-out can be repeated.
  - In check mode it runs C(kvx9306 update --dry-run) instead, which reads, validates and
    plans but writes nothing and takes no backup; the task reports a change when some
    controller would be written.
  - With I(devices) empty it works on every supported controller; controllers of another
    family than the image's are skipped.
  - The task fails exactly when C(kvx9306) ends with a non-zero status - any controller
    failed; no selected controller took the image or held it already (for example every one
    is of the other family); a controller of the image's family could not take it (I(reason)
    C(chip_version) or C(part_too_small)); or C(kvx9306) stopped with an error (invalid image,
    a named device not there or not supported, another run holding the lock). A machine whose
    other controllers are of the other family succeeds. Each controller's result is returned
    in I(hosts) either way, including those updated before the failure.
options:
  image:
    description:
      - Path of the firmware image file (or firmware cabinet) on the managed machine.
      - One of I(image) and I(metadata) is required.
    type: path
  metadata:
    description:
      - A remote's metadata on the managed machine (C(firmware.xml.gz) with its C(.jcat) beside
        it, or the folder holding them and the cabinets), as C(kvx9306img metadata) writes it or
        a mirror syncs it. Each controller takes the newest release that fits it
        (C(--metadata)); the result of each names the release in I(release).
      - Metadata whose JCat is missing or does not match it fails the task before any
        controller is touched.
    type: path
  allow_reinstall:
    description:
      - With I(metadata), take also the release a controller runs (C(--allow-reinstall)).
    type: bool
    default: false
  allow_older:
    description:
      - With I(metadata), take also a release older than the one a controller runs
        (C(--allow-older)).
    type: bool
    default: false
  trust:
    description:
      - Folder of keys or certificates on the managed machine; a cabinet's (and the metadata's)
        JCat must carry a signature by one of them (C(--trust)).
    type: path
  approved:
    description:
      - Lists of approved SHA-256 (of an image, a cabinet's payload or a cabinet) on the managed
        machine (C(--approved)); with any list, also C(approved.d/*.conf) of the configuration
        folder, an image on none of them fails the task before anything is written.
    type: list
    elements: path
    default: []
  blocked:
    description:
      - Lists of blocked SHA-256 (C(--blocked)); what they list is never written, even approved.
    type: list
    elements: path
    default: []
  config:
    description:
      - A configuration file in C(9306FW.CFG) format on the managed machine whose sub-vendor
        and sub-system IDs customise a 607-family image before it is written, as
        C(KVX9306FWDL /U) does with C(9306FW.CFG).
      - Default is the image as it is. A C(9306FW.CFG) in the current folder is not read.
    type: path
  backup_dir:
    description:
      - Folder for the backups C(kvx9306) takes of each controller before it changes it (one
        file per controller, named with its address, version and the time); made (mode 0755)
        where it is missing, except in check mode, which takes no backup.
      - Default is the current folder of the module, which under Ansible is the remote user's
        home folder (or, with a local connection, the folder of the playbook, not the one
        ansible-playbook runs in); better name one.
    type: path
  force:
    description:
      - Write the image even to controllers that already run its version and hold it (in full).
    type: bool
    default: false
  full:
    description:
      - Erase and write the whole image and its second copy (C(--full)), as C(KVX9306FWDL /U)
        does, instead of only the erase blocks that differ.
    type: bool
    default: false
  rollback:
    description:
      - When the write, its read-back or the health check after it fails on a controller,
        write the backup C(kvx9306) took of it in this run back (C(--rollback-on-failure)),
        check it again and report it C(rolled_back); the task still fails.
      - Needs the backup, which C(kvx9306) always takes unless told otherwise.
    type: bool
    default: false
  jobs:
    description:
      - How many of the machine's controllers C(kvx9306) works on at once (C(--jobs)).
      - Unset, its default, all of them at once, the first alone first, so that a wrong image
        or a failing write stops the run before any other controller is touched.
      - C(1) writes one after the other. On the C(intel-conf1) access method it is always 1.
    type: int
  verify:
    description:
      - After a write without failure, read every selected controller's ROM back and compare it
        with the image (C(kvx9306 verify), with the same I(image) or I(metadata), I(config) and
        I(devices)); a ROM that differs fails the task, and I(verify) returns each controller's
        result. Not in check mode.
      - The same as a task running C(kvx9306 verify) after this one, without a second module run
        on the machine.
    type: bool
    default: false
  check_config:
    description:
      - After the write (and I(verify)), check the running versions and sub-system IDs against
        this C(9306FW.CFG) on the managed machine (C(kvx9306 check --config)); a controller that
        does not match fails the task, and I(check) returns each controller's result. Not in
        check mode.
    type: path
  events:
    description:
      - File into which C(kvx9306) writes its progress as it works (C(--events)), one JSON object
        a line, written as each line comes - so that an C(async) task can be followed while it
        runs - with the fields C(time) (UTC), C(device), C(phase) (C(identify), C(backup), C(erase),
        C(write), C(verify), C(health), C(rollback)), C(percent) and C(status) in fwupd's words; each
        controller's last line adds its C(result). The file is created or emptied.
      - Default is a new file C(kvx9306-events-*.jsonl) in the managed machine's temporary folder,
        which is left there. Either way the task returns its path in I(events).
    type: path
extends_documentation_fragment:
  - kvx.kvx9306.kvx9306
notes:
  - Roll out in batches with the play keywords C(serial) and C(max_fail_percentage); see
    the playbook C(kvx.kvx9306.rollout) of this collection.
attributes:
  check_mode:
    support: full
  diff_mode:
    description: Will return details on what has changed (or possibly needs changing in check_mode), when in diff mode.
    support: full
    details:
      - Per controller that is (or in check mode would be) written, or that failed, its address,
        the version it ran before and the one after (the image's version), and the blocks the
        write erases and the ranges it programs.
seealso:
  - module: kvx.kvx9306.kvx9306_facts
author:
  - KVX9306 maintenance tools developers (!UNKNOWN)
'''

EXAMPLES = r'''
- name: Update every controller, keeping backups
  kvx.kvx9306.kvx9306_firmware:
    image: /var/lib/kvx9306/fw-708.bin
    backup_dir: /var/lib/kvx9306/backups
  register: fw

- name: Say what happened to each controller
  ansible.builtin.debug:
    msg: "{{ item.device }}: {{ item.result }} {{ item.detail or '' }}"
  loop: "{{ fw.hosts }}"

- name: What would change (writes nothing)
  kvx.kvx9306.kvx9306_firmware:
    image: /var/lib/kvx9306/fw-708.bin
  check_mode: true

- name: What would change on each controller, as a diff
  kvx.kvx9306.kvx9306_firmware:
    image: /var/lib/kvx9306/fw-708.bin
  check_mode: true
  diff: true

- name: Rewrite one card even though it runs this version
  kvx.kvx9306.kvx9306_firmware:
    image: /var/lib/kvx9306/fw-708.bin
    devices: ['0000:03:00.0']
    force: true

- name: Start a long update; follow /run/kvx9306-events.jsonl meanwhile
  kvx.kvx9306.kvx9306_firmware:
    image: /var/lib/kvx9306/fw-708.bin
    backup_dir: /var/lib/kvx9306/backups
    events: /run/kvx9306-events.jsonl
  async: 900
  poll: 0
  register: started
- name: A 607-family image with our sub-system IDs
  kvx.kvx9306.kvx9306_firmware:
    image: /var/lib/kvx9306/fw-607.bin
    config: /var/lib/kvx9306/9306FW.CFG
    backup_dir: /var/lib/kvx9306/backups
'''

RETURN = r'''
hosts:
  description:
    - One entry per controller, as C(kvx9306 update --json) gives it (document version 1), but
      with I(reason) always a code and its sentence in I(detail).
  returned: when kvx9306 ran
  type: list
  elements: dict
  contains:
    device:
      description: Address in lspci notation with the domain.
      type: str
      sample: "0000:03:00.0"
    family:
      description: Controller family.
      type: str
      sample: "708"
    device_id:
      description: PCI device ID.
      type: str
      sample: "0x7080"
    firmware_version:
      description:
        - Running firmware version as C(KVX9306FWDL /D) prints it, read again after a write;
          null when unreadable.
      type: str
      sample: "210708_70_02_00"
    subsystem_vendor:
      description: Sub-vendor ID.
      type: str
      sample: "0x1e4c"
    subsystem:
      description: Sub-system ID.
      type: str
      sample: "0x0001"
    link:
      description: PCI Express link.
      type: dict
      contains:
        speed:
          description: C(Gen1), C(Gen2), C(Gen3) or C(unknown).
          type: str
          sample: Gen3
        width:
          description: C(x1), C(x2), C(x4) or C(unknown).
          type: str
          sample: x4
        raw:
          description: The link status byte.
          type: str
          sample: "0x43"
    flash:
      description: The flash part; null when not identified.
      type: dict
      contains:
        id:
          description: The ID bytes the part answered.
          type: str
          sample: "c8 40 11"
        model:
          description: The part's row in the part table.
          type: str
        size:
          description: Size in bytes.
          type: int
          sample: 131072
    driver:
      description: Bound kernel driver; null when none or not known.
      type: str
      sample: xhci_hcd
    first_difference:
      description: Always null for an update (set by C(kvx9306 verify)).
      type: int
    image_version:
      description: The version the image brings.
      type: str
      sample: "210708_70_02_00"
    release:
      description:
        - With I(metadata), the release the controller takes (C(id), C(version), C(location)),
          or null when none fits it (C(no_release) says why; C(passed_over) lists the others
          that name the controller, each with its C(reason)).
      type: dict
      returned: with I(metadata)
      sample: {"id": "org.example.f708.firmware", "version": "210708_70_02_00", "location": "b2.cab"}
    found_version:
      description: The version the controller ran when the update found it; null when unreadable.
      type: str
      sample: "210708_70_01_00"
    result:
      description:
        - C(updated), C(up_to_date), C(skipped) or C(failed); C(interrupted) for a controller
          whose earlier update was cut off and is left for C(kvx9306 resume); the others
          C(kvx9306(8)) names.
        - In check mode C(would_update) instead of C(updated).
      type: str
      sample: updated
    reason:
      description:
        - Why the controller was skipped or failed, as a code; null otherwise. The sentence
          that says it is in I(detail), for every code.
        - For a controller that cannot take the image C(other_family) (the image is for the
          other family), C(chip_version) (a 708-family chip whose version byte does not fit the
          image) or C(part_too_small) (its flash part cannot hold the image); the last two fail
          the task.
        - Where C(kvx9306) names no such cause, the controller's I(result) - C(failed) (for
          example the write or its read-back failed), C(skipped) (not written because the run
          stopped before it) or C(interrupted). Unlike C(kvx9306)'s own document, which puts
          that sentence in C(reason).
      type: str
      sample: other_family
    detail:
      description: The sentence behind I(reason), for a skipped or failed controller; null otherwise.
      type: str
      sample: "the image is for the 708 family, the host is of the 607 family"
    backup:
      description: The backup taken before the controller was written; null when none.
      type: dict
      contains:
        path:
          description: Absolute path of the backup file.
          type: str
        sha256:
          description: SHA-256 of its contents.
          type: str
        size:
          description: Its size in bytes (the whole part).
          type: int
    recovery:
      description:
        - For a controller whose write failed or was cut off, its backup (C(backup)) and the
          exact commands that finish the update (C(resume)) or put the backup back
          (C(restore)); absent otherwise.
      type: dict
    plan:
      description:
        - What the write erases and programs on the controller; null when nothing is to be written.
      type: dict
      contains:
        mode:
          description: C(differential) (only the blocks that change) or C(full); absent from older C(kvx9306).
          type: str
          sample: differential
        erase:
          description: One entry per erase request, the range it clears (C(address), C(size) in bytes).
          type: list
          elements: dict
        write:
          description: The ranges programmed (C(address), C(size) in bytes).
          type: list
          elements: dict
        verify:
          description: The ranges read back after the write (C(address), C(size)); absent from older C(kvx9306).
          type: list
          elements: dict
events:
  description:
    - The file of the progress events (see I(events)); each controller's last line has the
      I(result) that I(hosts) gives it.
  returned: when kvx9306 ran
  type: str
  sample: /tmp/kvx9306-events-1a2b3c.jsonl
summary:
  description: How many controllers ended with each result.
  returned: when kvx9306 ran
  type: dict
  sample: {"updated": 3, "up_to_date": 1}
errors:
  description: What C(kvx9306) reported as errors (C(device), C(message)).
  returned: when kvx9306 ran
  type: list
  elements: dict
verify:
  description:
    - With I(verify), what C(kvx9306 verify) found of each controller (C(hosts), as its document
      gives them, C(first_difference) set where a ROM differs) and its exit code (C(rc)).
  returned: with I(verify), when the write succeeded
  type: dict
check:
  description:
    - With I(check_config), what C(kvx9306 check) found of each controller (C(hosts)) and its exit
      code (C(rc)).
  returned: with I(check_config), when the write (and the verify) succeeded
  type: dict
dry_run:
  description: Whether this was a dry run (check mode).
  returned: when kvx9306 ran
  type: bool
rc:
  description: Exit code of C(kvx9306).
  returned: when kvx9306 ran
  type: int
cmd:
  description: The command that ran.
  returned: when kvx9306 ran
  type: list
  elements: str
diff:
  description:
    - In diff mode, one entry per controller written, to be written (check mode) or failed.
    - C(before) and C(after) are text (address, running version; after also the image version,
      the plan's mode and its erase and program ranges); both headers are the address.
  returned: in diff mode, when kvx9306 ran
  type: list
  elements: dict
  sample:
    - before_header: "0000:01:00.0"
      after_header: "0000:01:00.0"
      before: "device: 0000:01:00.0\nfirmware_version: 210708_70_01_00\n"
      after: "device: 0000:01:00.0\nfirmware_version: 210708_70_02_00\nimage_version: 210708_70_02_00\n..."
stderr:
  description: What C(kvx9306) wrote on its standard error.
  returned: on failure
  type: str
'''

import os
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kvx.kvx9306.plugins.module_utils.kvx9306 import (
    COMMON_ARGS, failure_text, status_text, host_diff, host_shape, run_kvx9306)


def main():
    argument_spec = dict(COMMON_ARGS)
    argument_spec.update(
        image=dict(type='path'),
        metadata=dict(type='path'),
        allow_reinstall=dict(type='bool', default=False),
        allow_older=dict(type='bool', default=False),
        trust=dict(type='path'),
        approved=dict(type='list', elements='path', default=[]),
        blocked=dict(type='list', elements='path', default=[]),
        config=dict(type='path'),
        backup_dir=dict(type='path'),
        force=dict(type='bool', default=False),
        full=dict(type='bool', default=False),
        rollback=dict(type='bool', default=False),
        jobs=dict(type='int'),
        events=dict(type='path'),
        verify=dict(type='bool', default=False),
        check_config=dict(type='path'),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True,
                           required_one_of=[('image', 'metadata')], mutually_exclusive=[('image', 'metadata')])
    p = module.params
    if p['jobs'] is not None and p['jobs'] < 1:
        module.fail_json(msg='jobs must be a whole number from 1, not %d' % p['jobs'])

    # Check mode must never write: --dry-run stops before the first change
    # and asks nothing; a real run says --yes, as no one is there to answer.
    args = ['update'] + ([p['image']] if p['image'] else ['--metadata', p['metadata']])
    args.append('--dry-run' if module.check_mode else '--yes')
    if p['allow_reinstall']:
        args.append('--allow-reinstall')
    if p['allow_older']:
        args.append('--allow-older')
    if p['trust']:
        args += ['--trust', p['trust']]
    for path in p['approved']:
        args += ['--approved', path]
    for path in p['blocked']:
        args += ['--blocked', path]
    events = p['events']
    if not events:
        # Kept after the task: it is what an async task's follower reads.
        fd, events = tempfile.mkstemp(prefix='kvx9306-events-', suffix='.jsonl')
        os.close(fd)
    args += ['--events', events]
    if p['force']:
        args.append('--force')
    if p['full']:
        args.append('--full')
    if p['rollback'] and not module.check_mode:
        args.append('--rollback-on-failure')
    if p['config']:
        args += ['--config', p['config']]
    if p['backup_dir']:
        args += ['--backup-dir', p['backup_dir']]
        if not module.check_mode and not os.path.isdir(p['backup_dir']):
            try:
                os.makedirs(p['backup_dir'], 0o755)
            except OSError as e:
                module.fail_json(msg='cannot make the backup folder %s: %s' % (p['backup_dir'], e))
    if p['jobs'] is not None:
        args += ['--jobs', str(p['jobs'])]

    rc, doc, cmd, err = run_kvx9306(module, args)
    hosts = [host_shape(host) for host in doc['hosts']]
    doc['hosts'] = hosts
    summary = {}
    for host in hosts:
        result = host.get('result')
        summary[result] = summary.get(result, 0) + 1
    result = dict(
        changed=bool(doc.get('changed')),
        hosts=hosts,
        summary=summary,
        errors=doc['errors'],
        dry_run=module.check_mode,
        rc=rc,
        cmd=cmd,
        events=events,
    )
    if module._diff:
        result['diff'] = [host_diff(host) for host in hosts
                          if host.get('result') in ('updated', 'would_update', 'failed', 'rolled_back')]
    # kvx9306's status is the verdict: it ends 1 also when no controller
    # took the image, which no single host's result says.
    if rc != 0:
        result['stderr'] = err
        module.fail_json(msg='kvx9306 update failed (%s): %s' % (status_text(rc), failure_text(doc) or err.strip()),
                         **result)
    if module.check_mode:
        module.exit_json(**result)
    # What the write left, judged by kvx9306's own read-back and check: the
    # source and the selection are the update's.
    source = [p['image']] if p['image'] else ['--metadata', p['metadata']]
    after = []
    if p['verify']:
        after.append(('verify', ['verify'] + source + (['--config', p['config']] if p['config'] else [])))
    if p['check_config']:
        after.append(('check', ['check', '--config', p['check_config']]))
    for name, command in after:
        rc, doc, cmd, err = run_kvx9306(module, command)
        result[name] = dict(hosts=doc['hosts'], errors=doc['errors'], rc=rc, cmd=cmd)
        if rc != 0:
            result['stderr'] = err
            module.fail_json(msg='kvx9306 %s failed (%s): %s' % (name, status_text(rc), failure_text(doc) or err.strip()),
                             **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
