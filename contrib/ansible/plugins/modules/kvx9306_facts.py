#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: contributors to the kvx.kvx9306 collection
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: kvx9306_facts
short_description: Lists the KVX9306 USB 3.1 host controllers of a machine as facts
description:
  - Runs C(kvx9306 --json list) on the managed machine and returns every supported
    controller it finds (vendor 0x1E4C, 607 and 708 families) under the fact C(kvx9306_hosts).
  - Only reads; nothing on the machine changes, so it runs the same in check mode.
  - Fails when C(kvx9306) fails, for example when a device named in I(devices) is not there
    or is not a supported controller, or when another run holds the lock.
  - With I(metrics=true) it also runs C(kvx9306 --json metrics) and returns the same figures
    that command gives Prometheus, under the fact C(kvx9306_metrics).
options:
  metrics:
    description:
      - Also return the figures of C(kvx9306 metrics) as the fact C(kvx9306_metrics).
    type: bool
    default: false
  expect_version:
    description:
      - With I(metrics), the firmware version every controller should run
        (C(kvx9306 metrics --expect-version)), as C(190218_01_02_03).
      - Mutually exclusive with I(expect_images).
    type: str
  expect_images:
    description:
      - With I(metrics), image files on the managed machine; the controllers of each image's
        family should run its version (C(kvx9306 metrics --expect-image)).
      - Mutually exclusive with I(expect_version).
    type: list
    elements: path
    default: []
extends_documentation_fragment:
  - kvx.kvx9306.kvx9306
attributes:
  check_mode:
    support: full
  diff_mode:
    description: Will return details on what has changed (or possibly needs changing in check_mode), when in diff mode.
    support: none
  facts:
    description: Action returns an C(ansible_facts) dictionary that will update existing host facts.
    support: full
seealso:
  - module: kvx.kvx9306.kvx9306_firmware
author:
  - KVX9306 maintenance tools developers (!UNKNOWN)
'''

EXAMPLES = r'''
- name: Find the controllers
  kvx.kvx9306.kvx9306_facts:

- name: Show them
  ansible.builtin.debug:
    msg: "{{ item.device }} {{ item.family }} {{ item.firmware_version }}"
  loop: "{{ kvx9306_hosts }}"

- name: The figures Prometheus gets, with the version every card should run
  kvx.kvx9306.kvx9306_facts:
    metrics: true
    expect_images: [/var/lib/kvx9306/fw-708.bin]

- name: Every controller answers and runs the expected version
  ansible.builtin.assert:
    that:
      - kvx9306_metrics.scrape_success == 1
      - kvx9306_metrics.devices.values() | map(attribute='firmware_expected') | min == 1

- name: Only one card, with kvx9306 outside PATH
  kvx.kvx9306.kvx9306_facts:
    devices: ['0000:03:00.0']
    binary: /opt/kvx9306/bin/kvx9306
'''

RETURN = r'''
ansible_facts:
  description: The facts found.
  returned: success
  type: dict
  contains:
    kvx9306_hosts:
      description:
        - One entry per controller, as C(kvx9306 list --json) gives it (document version 1).
        - Empty when the machine has no supported controller.
      type: list
      elements: dict
      contains:
        device:
          description: Address in lspci notation with the domain.
          type: str
          sample: "0000:03:00.0"
        device_id:
          description: PCI device ID.
          type: str
          sample: "0x6070"
        family:
          description: Controller family.
          type: str
          sample: "607"
        firmware_version:
          description: Running firmware version as C(KVX9306FWDL /D) prints it; null when unreadable.
          type: str
          sample: "190218_01_02_03"
        subsystem_vendor:
          description: Sub-vendor ID.
          type: str
          sample: "0x1e4c"
        subsystem:
          description: Sub-system ID.
          type: str
          sample: "0x0001"
        link:
          description: Link speed and width (C(speed), C(width), C(raw)); null when unreadable.
          type: dict
        flash:
          description: Flash part (C(id) bytes, C(model), C(size) in bytes); null when not identified.
          type: dict
        driver:
          description: Bound kernel driver; null when none.
          type: str
          sample: xhci_hcd
        result:
          description:
            - C(listed), or C(interrupted) when an update of the controller was cut off and its
              journal entry waits for C(kvx9306 resume) (see I(reason) and I(recovery)).
          type: str
          sample: listed
        reason:
          description: Why the controller is C(interrupted) or could not be read; null otherwise.
          type: str
        recovery:
          description:
            - For an C(interrupted) controller, the commands that finish or undo the update
              (C(resume), C(restore)) and its backup (C(backup)); absent otherwise.
          type: dict
        backup:
          description: Always null for a listing.
          type: dict
        first_difference:
          description: Always null for a listing.
          type: int
        instance_ids:
          description: fwupd's instance IDs of the controller.
          type: list
          elements: str
          sample: ['PCI\VEN_1E4C&DEV_7080', 'PCI\VEN_1E4C&DEV_7080&REV_00']
        guids:
          description: The GUIDs of those instance IDs, as fwupd makes them.
          type: list
          elements: str
        flags:
          description: fwupd's device flags for the controller.
          type: list
          elements: str
          sample: [updatable, can-verify, backup-before-install]
    kvx9306_metrics:
      description:
        - With I(metrics=true), the figures of C(kvx9306 --json metrics).
      type: dict
      returned: when I(metrics=true)
      contains:
        samples:
          description:
            - Every sample of the Prometheus output, as C(name), C(type), C(labels) (a dict)
              and C(value) (a number).
          type: list
          elements: dict
        devices:
          description:
            - Per controller address, each of its series by name without the C(kvx9306_)
              prefix (C(controller_up), C(flash_size_bytes), C(link_generation),
              C(link_width_lanes), C(firmware_expected), C(update_interrupted),
              C(last_update_timestamp_seconds), C(last_update_success)), with the labels
              of C(kvx9306_controller_info) (C(device_id), C(family), C(firmware_version),
              C(subsystem_vendor), C(subsystem), C(flash_model)) and C(expected_version)
              where given; a series that has no sample for a controller is left out.
          type: dict
          sample: {"0000:03:00.0": {"controller_up": 1, "family": "607", "flash_size_bytes": 131072}}
        scrape_success:
          description: 1 when every controller was read, else 0.
          type: float
        controllers:
          description: Number of supported controllers found.
          type: float
errors:
  description: What C(kvx9306) reported as errors (C(device), C(message)).
  returned: always
  type: list
  elements: dict
rc:
  description: Exit code of C(kvx9306).
  returned: always
  type: int
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kvx.kvx9306.plugins.module_utils.kvx9306 import (
    COMMON_ARGS, failure_text, metrics_facts, run_kvx9306, status_text)


def main():
    argument_spec = dict(COMMON_ARGS)
    argument_spec.update(
        metrics=dict(type='bool', default=False),
        expect_version=dict(type='str'),
        expect_images=dict(type='list', elements='path', default=[]),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True,
                           mutually_exclusive=[('expect_version', 'expect_images')])
    p = module.params
    rc, doc, cmd, err = run_kvx9306(module, ['list'])
    if rc != 0:
        module.fail_json(msg='kvx9306 list failed (%s): %s' % (status_text(rc), failure_text(doc) or err.strip()),
                         rc=rc, cmd=cmd, errors=doc['errors'], stderr=err)
    facts = dict(kvx9306_hosts=doc['hosts'])
    if p['metrics']:
        args = ['metrics']
        if p['expect_version']:
            args += ['--expect-version', p['expect_version']]
        for image in p['expect_images']:
            args += ['--expect-image', image]
        rc, mdoc, cmd, err = run_kvx9306(module, args)
        if rc != 0:
            module.fail_json(msg='kvx9306 metrics failed (%s): %s' % (status_text(rc), failure_text(mdoc) or err.strip()),
                             rc=rc, cmd=cmd, errors=mdoc['errors'], stderr=err)
        facts['kvx9306_metrics'] = metrics_facts(mdoc)
    module.exit_json(changed=False, ansible_facts=facts, errors=doc['errors'], rc=rc)


if __name__ == '__main__':
    main()
