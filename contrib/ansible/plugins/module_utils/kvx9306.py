# Copyright: contributors to the kvx.kvx9306 collection
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
# Shared by the kvx9306_* modules: runs `kvx9306 --json` and reads the one
# JSON document it prints on stdout, for success and errors alike.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import signal

# The document version these modules read; kvx9306 bumps it only on an
# incompatible change, so a newer one must stop us rather than be misread.
DOCUMENT_VERSION = 1

# Options every kvx9306_* module takes.
COMMON_ARGS = dict(
    devices=dict(type='list', elements='str', default=[]),
    binary=dict(type='path'),
)


def find_binary(module):
    binary = module.params.get('binary')
    if not binary:
        return module.get_bin_path('kvx9306', required=True)
    if not os.path.isfile(binary) or not os.access(binary, os.X_OK):
        module.fail_json(msg='kvx9306 binary %s is not an executable file' % binary)
    return binary


def run_kvx9306(module, command_args):
    """Runs `kvx9306 --json [--device D]... COMMAND_ARGS`.

    Returns (rc, document, cmd, stderr). Fails the task when stdout does not hold a
    document of the version we read: then nothing it says can be trusted.
    """
    cmd = [find_binary(module), '--json']
    for device in module.params.get('devices') or []:
        cmd += ['--device', device]
    cmd += command_args
    rc, out, err = module.run_command(cmd)
    try:
        doc = json.loads(out)
    except ValueError as e:
        module.fail_json(msg='kvx9306 did not print a JSON document (%s): %s' % (status_text(rc), e),
                         rc=rc, cmd=cmd, stdout=out, stderr=err)
    if not isinstance(doc, dict) or doc.get('version') != DOCUMENT_VERSION:
        found = doc.get('version') if isinstance(doc, dict) else None
        module.fail_json(msg='kvx9306 printed a document of version %r; this module reads version %d'
                         % (found, DOCUMENT_VERSION), rc=rc, cmd=cmd, stdout=out, stderr=err)
    doc.setdefault('hosts', [])
    doc.setdefault('errors', [])
    return rc, doc, cmd, err


def status_text(rc):
    """How kvx9306 ended, for a message: 'exit code N', or 'ended by SIGTERM'
    for a run that a signal ended (run_command's rc is then minus the signal)."""
    if rc >= 0:
        return 'exit code %d' % rc
    try:
        return 'ended by %s' % signal.Signals(-rc).name
    except ValueError:
        return 'ended by signal %d' % -rc


def host_shape(host):
    """A host of an update with `reason` a code and `detail` its sentence,
    whatever the result. kvx9306 gives a code (with the sentence in detail)
    only for a host that cannot take the image; for a failed or otherwise
    stopped host the sentence stands in reason. There the code is the
    host's result (`failed`, `skipped`, `interrupted`)."""
    host = dict(host)
    reason = host.get('reason')
    if reason and not host.get('detail'):
        host['detail'] = reason
        host['reason'] = host.get('result') or 'failed'
    else:
        host.setdefault('detail', None)
    return host


def failure_text(doc):
    """One line naming each failed (or rolled back) host and each error once, for the task's
    msg. kvx9306 reports a failed host twice, in its entry and as an error
    with the same sentence; the error is left out."""
    parts = []
    said = set()
    for host in doc.get('hosts', []):
        # A failed write, and a ROM or a check that verify or check found wrong.
        if host.get('result') in ('failed', 'rolled_back', 'different', 'fail'):
            sentence = host.get('detail') or host.get('reason') or 'failed'
            parts.append('%s: %s' % (host.get('device'), sentence))
            said.add((host.get('device'), sentence))
    for error in doc.get('errors', []):
        device = error.get('device')
        message = error.get('message', '')
        if (device, message) in said:
            continue
        text = '%s: %s' % (device, message) if device and device not in message else message
        if text not in parts:
            parts.append(text)
    return '; '.join(parts)


def _hex_range(r):
    return '0x%05x-0x%05x' % (r['address'], r['address'] + r['size'] - 1)


def _ranges_text(ranges):
    return ', '.join(_hex_range(r) for r in ranges or []) or 'nothing'


def host_diff(host):
    """Ansible's before/after of one host of an update: its address, the
    version it ran and the one it runs (or would run), and the blocks the
    write changes (erase blocks and programmed ranges)."""
    before_version = host.get('found_version') or host.get('firmware_version') or 'unknown'
    written = host.get('result') in ('updated', 'would_update', 'failed')
    after_version = host.get('image_version') if written else before_version
    if host.get('result') == 'updated' and host.get('firmware_version'):
        after_version = host['firmware_version']
    if host.get('result') == 'failed':
        after_version = 'unknown (the write failed: %s)' % (host.get('detail') or host.get('reason') or 'failed')
    before = 'device: %s\nfirmware_version: %s\n' % (host.get('device'), before_version)
    after = 'device: %s\nfirmware_version: %s\n' % (host.get('device'), after_version)
    plan = host.get('plan') or {}
    if written and plan:
        after += 'image_version: %s\n' % host.get('image_version')
        if plan.get('mode'):
            after += 'mode: %s\n' % plan['mode']
        after += 'erase: %s\n' % _ranges_text(plan.get('erase'))
        after += 'program: %s\n' % _ranges_text(plan.get('write'))
    return dict(before_header=host.get('device'), after_header=host.get('device'), before=before, after=after)


def metrics_facts(doc):
    """The figures of `kvx9306 --json metrics`: every sample, and per device
    each series by its name without the kvx9306_ prefix."""
    samples = doc.get('metrics') or []
    devices = {}
    overall = {}
    for m in samples:
        short = m['name'][len('kvx9306_'):] if m['name'].startswith('kvx9306_') else m['name']
        device = m.get('labels', {}).get('device')
        if device is None:
            overall[short] = m['value']
            continue
        entry = devices.setdefault(device, {})
        if short == 'controller_info':
            entry.update(dict((k, v) for k, v in m['labels'].items() if k != 'device'))
        else:
            entry[short] = m['value']
            for k, v in m['labels'].items():
                if k != 'device':
                    entry[k] = v
    result = dict(samples=samples, devices=devices)
    result.update(overall)
    return result
