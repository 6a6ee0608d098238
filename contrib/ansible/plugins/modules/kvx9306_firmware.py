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
  - A controller that already runs the image's version and whose ROM holds the image is
    left alone (unless I(force)), so the task is idempotent and a roll-out can be repeated.
  - In check mode it runs C(kvx9306 update --dry-run) instead, which reads, validates and
    plans but writes nothing and takes no backup; the task reports a change when some
    controller would be written.
  - With I(devices) empty it works on every supported controller; controllers of another
    family than the image's are skipped.
  - The task fails when any controller failed or C(kvx9306) stopped with an error (invalid
    image, a named device not there or not supported, another run holding the lock). Each
    controller's result is returned in I(hosts) either way, including those updated before
    the failure.
options:
  image:
    description:
      - Path of the firmware image file on the managed machine.
    type: path
    required: true
  config:
    description:
      - A configuration file in C(9306FW.CFG) format on the managed machine whose sub-vendor
        and sub-system IDs customise a 607-family image before it is written, as
        C(KVX9306FWDL /U) does with C(9306FW.CFG).
      - Default is the image as it is. A C(9306FW.CFG) in the current folder is not read.
    type: path
  backup_dir:
    description:
      - Existing folder for the backups C(kvx9306) takes of each controller before it changes
        it (one file per controller, named with its address, version and the time).
      - Default is the current folder of the module, which under Ansible is the remote user's
        home folder (or, with a local connection, the folder ansible-playbook runs in); better
        name one.
    type: path
  force:
    description:
      - Write the image even to controllers that already run its version and hold it.
    type: bool
    default: false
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
    support: none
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
    msg: "{{ item.device }}: {{ item.result }} {{ item.reason or '' }}"
  loop: "{{ fw.hosts }}"

- name: What would change (writes nothing)
  kvx.kvx9306.kvx9306_firmware:
    image: /var/lib/kvx9306/fw-708.bin
  check_mode: true

- name: Rewrite one card even though it runs this version
  kvx.kvx9306.kvx9306_firmware:
    image: /var/lib/kvx9306/fw-708.bin
    devices: ['0000:03:00.0']
    force: true

- name: A 607-family image with our sub-system IDs
  kvx.kvx9306.kvx9306_firmware:
    image: /var/lib/kvx9306/fw-607.bin
    config: /var/lib/kvx9306/9306FW.CFG
    backup_dir: /var/lib/kvx9306/backups
'''

RETURN = r'''
hosts:
  description:
    - One entry per controller, as C(kvx9306 update --json) gives it (document version 1).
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
    firmware_version:
      description: Running firmware version as C(KVX9306FWDL /D) prints it; null when unreadable.
      type: str
      sample: "210708_70_01_00"
    image_version:
      description: The version the image brings.
      type: str
      sample: "210708_70_02_00"
    result:
      description:
        - C(updated), C(up_to_date), C(skipped) or C(failed).
        - In check mode C(would_update) instead of C(updated).
      type: str
      sample: updated
    reason:
      description: Why the controller was skipped or failed; null otherwise.
      type: str
    backup:
      description: The backup taken before the controller was written (C(path), C(sha256), C(size)); null when none.
      type: dict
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
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kvx.kvx9306.plugins.module_utils.kvx9306 import COMMON_ARGS, failure_text, run_kvx9306


def main():
    argument_spec = dict(COMMON_ARGS)
    argument_spec.update(
        image=dict(type='path', required=True),
        config=dict(type='path'),
        backup_dir=dict(type='path'),
        force=dict(type='bool', default=False),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    p = module.params

    # Check mode must never write: --dry-run stops before the first change
    # and asks nothing; a real run says --yes, as no one is there to answer.
    args = ['update', p['image'], '--dry-run' if module.check_mode else '--yes']
    if p['force']:
        args.append('--force')
    if p['config']:
        args += ['--config', p['config']]
    if p['backup_dir']:
        args += ['--backup-dir', p['backup_dir']]

    rc, doc, cmd, err = run_kvx9306(module, args)
    hosts = doc['hosts']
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
    )
    if rc != 0 or summary.get('failed'):
        result['stderr'] = err
        module.fail_json(msg='kvx9306 update failed (exit code %d): %s' % (rc, failure_text(doc) or err.strip()),
                         **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
