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
          description: Always C(listed).
          type: str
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
from ansible_collections.kvx.kvx9306.plugins.module_utils.kvx9306 import COMMON_ARGS, failure_text, run_kvx9306


def main():
    module = AnsibleModule(argument_spec=dict(COMMON_ARGS), supports_check_mode=True)
    rc, doc, cmd, err = run_kvx9306(module, ['list'])
    if rc != 0:
        module.fail_json(msg='kvx9306 list failed (exit code %d): %s' % (rc, failure_text(doc) or err.strip()),
                         rc=rc, cmd=cmd, errors=doc['errors'], stderr=err)
    module.exit_json(changed=False, ansible_facts=dict(kvx9306_hosts=doc['hosts']), errors=doc['errors'], rc=rc)


if __name__ == '__main__':
    main()
