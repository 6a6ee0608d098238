# SPDX-License-Identifier: GPL-2.0-or-later
# The readers that judge kvx9306 station's output, run by the station tests:
#   station_readers.py ocp SCHEMA_DIR FILE...  every line valid against the
#                                              OCP output schema (jsonschema)
#   station_readers.py junit FILE              JUnit read by junitparser; prints
#                                              "tests failures errors" and each case
import json
import os
import sys


def ocp(schema_dir, files):
    import jsonschema
    store = {}
    root = None
    for name in os.listdir(schema_dir):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(schema_dir, name), encoding="utf-8") as f:
            schema = json.load(f)
        store[schema["$id"]] = schema
        if name == "root.json":
            root = schema
    resolver = jsonschema.RefResolver(root["$id"], root, store=store)
    validator = jsonschema.Draft202012Validator(
        root, resolver=resolver, format_checker=jsonschema.FormatChecker())
    bad = 0
    lines = 0
    for path in files:
        with open(path, encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                lines += 1
                for e in validator.iter_errors(json.loads(line)):
                    bad += 1
                    print(f"{path}:{n}: {e.message}")
    print(f"{lines} lines, {bad} errors")
    return 1 if bad or not lines else 0


def junit(path):
    from junitparser import JUnitXml, Failure, Error, Skipped
    xml = JUnitXml.fromfile(path)
    for suite in xml:
        print(suite.name, suite.tests, suite.failures, suite.errors)
        for case in suite:
            kinds = [type(r).__name__ for r in case.result if isinstance(r, (Failure, Error, Skipped))]
            print(case.classname, case.name, ",".join(kinds) or "passed")
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "ocp":
        sys.exit(ocp(sys.argv[2], sys.argv[3:]))
    sys.exit(junit(sys.argv[2]))
