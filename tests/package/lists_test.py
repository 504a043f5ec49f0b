#!/usr/bin/env python3
"""The lists written down by hand beside the programs, held against what the programs say.

The option tables, the scenario rows and the outcome table live in the programs, and --help
is made from them. The manual pages and the docs keep their own readable copies of the
lists; this test reads each copy and the program's --help (or kestrel-vdev --list) and
fails naming every difference:

  kestrel.1 and kestrel-vdev.1   their OPTIONS (each option as --help shows it, value and
                                 short name included), kestrel.1's scenarios with their
                                 descriptions and its exit codes, kestrel-vdev.1's scenarios
  docs/linux.md                  the exit-code table, codes and outcome names
  docs/simulator-device.md       the scenario table

Usage: lists_test.py --source DIR --kestrel PROGRAM --vdev PROGRAM
"""
import argparse
import re
import subprocess
import sys

failures = []


def check(what, expected, actual):
    """Records a difference between the program's list and a copy of it."""
    if expected != actual:
        if isinstance(expected, list) and isinstance(actual, list):
            missing = [x for x in expected if x not in actual]
            extra = [x for x in actual if x not in expected]
            detail = f"missing {missing}, not in the program {extra}"
            if not missing and not extra:
                detail = f"in another order: {actual}, the program's: {expected}"
        else:
            detail = f"the program says {expected!r}, the copy {actual!r}"
        failures.append(f"{what}: {detail}")


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


# --- What the programs say ---------------------------------------------------------------

def help_labels(help_text):
    """Every option line of --help: "--port PATH", "--help, -h"."""
    labels = []
    for line in help_text.splitlines():
        m = re.match(r"^  (--\S+(?: \S+)?(?:, -\w)?)(?:  |$)", line)
        if m:
            labels.append(m.group(1))
    return labels


def help_scenarios(help_text):
    """The scenarios of kestrel --help: (name, description) in order; a description goes on
    on the lines under its name, indented further."""
    lines = help_text.splitlines()
    start = lines.index("Scenarios of --simulate:") + 1
    scenarios = []
    for line in lines[start:]:
        if not line.strip():
            break
        if line.startswith("   "):
            name, description = scenarios.pop()
            scenarios.append((name, description + " " + " ".join(line.split())))
            continue
        name, description = line.split(None, 1)
        scenarios.append((name, " ".join(description.split())))
    return scenarios


def help_exit_codes(help_text):
    """The exit codes of kestrel --help: (code, outcome name), the signals' codes with the
    name of theirs."""
    codes = []
    for line in help_text.splitlines():
        m = re.match(r"^  (\d+) +(\S+) ", line)
        if m:
            codes.append((int(m.group(1)), m.group(2)))
        m = re.match(r"^ +interrupted: (.*)", line)
        if m:
            codes += [(int(c), "interrupted") for c in re.findall(r"\d+", m.group(1))]
    return codes


# --- What the copies say -----------------------------------------------------------------

def roff_arguments(text):
    """The arguments of a roff macro line, quotes taken off."""
    return [a[1:-1] if a.startswith('"') else a for a in re.findall(r'"[^"]*"|\S+', text)]


def roff_plain(text):
    """Font changes dropped, escaped characters written out."""
    text = re.sub(r"\\f[BIRP]", "", text)
    return text.replace("\\-", "-").replace("\\e", "\\").replace("\\(dq", '"').replace("\\ ", " ")


def roff_line(line):
    """A line of a page as it reads: a font macro's words joined as roff joins them (with
    spaces for .B and .I, without for the alternating ones), a text line as it is."""
    m = re.match(r"^\.(B|I|BI|BR|IB|IR|RB|RI)(?:\s+(.*))?$", line)
    if not m:
        return roff_plain(line)
    args = roff_arguments(m.group(2) or "")
    return roff_plain((" " if m.group(1) in ("B", "I") else "").join(args))


def man_section(page, name):
    lines = page.splitlines()
    start = lines.index(f".SH {name}") + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith(".SH ")), len(lines))
    return lines[start:end]


def man_options(section):
    """The tag of every .TP paragraph of OPTIONS outside an indented block."""
    tags, depth = [], 0
    for i, line in enumerate(section):
        depth += line.startswith(".RS") - line.startswith(".RE")
        if depth == 0 and re.match(r"^\.TP\b", line):
            tags.append(roff_line(section[i + 1]))
    return tags


def man_scenario_table(section):
    """kestrel.1's scenarios: the tagged paragraphs of the block under --simulate."""
    scenarios, depth, name, words = [], 0, None, []

    def finish():
        if name:
            scenarios.append((name, " ".join(" ".join(words).split())))

    for i, line in enumerate(section):
        if line.startswith(".RS"):
            depth += 1
        elif line.startswith(".RE"):
            if depth == 1:
                finish()
                name = None
            depth -= 1
        elif depth == 1 and re.match(r"^\.(TP|TQ)\b", line):
            finish()
            name, words = roff_line(section[i + 1]), []
        elif depth == 1 and name and not line.startswith("."):
            words.append(roff_plain(line))
    return scenarios


def man_exit_codes(section):
    """Every number that tags a paragraph of EXIT STATUS."""
    codes = []
    for i, line in enumerate(section):
        if re.match(r"^\.(TP|TQ)\b", line):
            codes += [int(c) for c in re.findall(r"\d+", roff_line(section[i + 1]))]
    return codes


def markdown_table(text, header):
    """The rows of the markdown table whose header row starts with `header`."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(header)) + 2
    rows = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--kestrel", required=True)
    parser.add_argument("--vdev", required=True)
    args = parser.parse_args()

    kestrel_help = run(args.kestrel, "--help")
    vdev_help = run(args.vdev, "--help")
    # A scenario's name starts its line; its description may go on on indented lines.
    vdev_scenarios = [line.split()[0] for line in run(args.vdev, "--list").splitlines()
                      if line[:1] not in ("", " ")]
    scenarios = help_scenarios(kestrel_help)
    exit_codes = help_exit_codes(kestrel_help)

    with open(f"{args.source}/packaging/man/kestrel.1") as f:
        kestrel_page = f.read()
    with open(f"{args.source}/packaging/man/kestrel-vdev.1") as f:
        vdev_page = f.read()
    with open(f"{args.source}/docs/linux.md") as f:
        linux_md = f.read()
    with open(f"{args.source}/docs/simulator-device.md") as f:
        simulator_md = f.read()

    options = man_section(kestrel_page, "OPTIONS")
    # Options in any order (a page groups them its own way), scenarios in the program's.
    check("kestrel.1 OPTIONS", sorted(help_labels(kestrel_help)), sorted(man_options(options)))
    check("kestrel.1 scenarios of --simulate", scenarios, man_scenario_table(options))
    check("kestrel.1 EXIT STATUS", sorted({c for c, _ in exit_codes}),
          sorted(man_exit_codes(man_section(kestrel_page, "EXIT STATUS"))))

    vdev_options = man_section(vdev_page, "OPTIONS")
    check("kestrel-vdev.1 OPTIONS", sorted(help_labels(vdev_help)),
          sorted(man_options(vdev_options)))
    # The names that follow "shows the scenarios:", one .BR line each.
    first = vdev_options.index("shows the scenarios:") + 1
    listed = []
    for line in vdev_options[first:]:
        if not line.startswith(".BR "):
            break
        listed.append(roff_line(line).rstrip(",."))
    check("kestrel-vdev.1 scenarios of --scenario", vdev_scenarios, listed)

    rows = markdown_table(linux_md, "| code | outcome |")
    docs_codes = sorted((int(code), row[1]) for row in rows
                        for code in re.findall(r"\d+", row[0]))
    check("docs/linux.md exit codes", sorted(set(exit_codes) - {(0, "identified")}), docs_codes)

    rows = markdown_table(simulator_md, "| Scenario |")
    check("docs/simulator-device.md scenarios", [name for name, _ in scenarios],
          [row[0].strip("`") for row in rows])

    for failure in failures:
        print("FAIL:", failure)
    print(f"{7 - len(failures)} of 7 lists agree with the programs")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
