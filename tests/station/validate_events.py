#!/usr/bin/python3
"""Validates JSON Lines against the events schema: validate_events.py SCHEMA FILE.
Prints each line that fails with the reason; exits 0 when all pass, 1 otherwise, and 77
when the jsonschema module is missing (the test then says skipped)."""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed (scripts/setup.sh base)")
    sys.exit(77)

schema = json.load(open(sys.argv[1]))
validator = jsonschema.Draft202012Validator(schema)
failed = 0
count = 0
for number, line in enumerate(open(sys.argv[2]), 1):
    if not line.strip():
        continue
    count += 1
    try:
        event = json.loads(line)
    except ValueError as e:
        print(f"line {number}: not JSON: {e}: {line.strip()[:200]}")
        failed += 1
        continue
    errors = sorted(validator.iter_errors(event), key=lambda e: list(e.path))
    if errors:
        failed += 1
        print(f"line {number}: {errors[0].message} at {list(errors[0].path)}: {line.strip()[:300]}")
print(f"{count} events, {failed} invalid")
sys.exit(1 if failed or count == 0 else 0)
