# -*- coding: utf-8 -*-
# Copyright: contributors to the kvx.kvx9306 collection
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # What every kvx9306_* module takes and needs: COMMON_ARGS in module_utils.
    DOCUMENTATION = r'''
options:
  devices:
    description:
      - Addresses of the controllers to work on, in lspci notation (C(0000:03:00.0); the domain
        may be left out).
      - Default is every supported controller on the bus.
    type: list
    elements: str
    default: []
  binary:
    description:
      - Path of the C(kvx9306) program on the managed machine.
      - Default is C(kvx9306) found on C(PATH).
    type: path
requirements:
  - C(kvx9306) on the managed machine (root for real hardware)
notes:
  - C(KVX_SIM), C(KVX_PCI_ACCESS) and C(KVX_SYSFS_PATH) in the task's or play's
    C(environment) choose the machine C(kvx9306) drives, as on the command line.
  - C(kvx9306) lets one run at a time drive a machine; a task that meets another run
    holding the machine fails rather than wait.
attributes:
  check_mode:
    description: Can run in check_mode and return changed status prediction without modifying target.
'''
