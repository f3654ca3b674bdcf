#!/usr/bin/env python3
"""Checks that no module of src/ includes a module above it.

The table below says which modules each folder of src/ may include; a module may also
include everything those modules may (dependencies point down, so what is below a module's
dependencies is below the module too). CONTRIBUTING.md's module map states the same table,
and the check fails when the two disagree, so that the map stays true.

    check_layers.py ROOT         check the tree at ROOT (the repository)
    check_layers.py --self-test  check that the checker finds what it must, on scratch trees
"""

import os
import re
import sys
import tempfile

EVERY_MODULE = "every module"

# folder of src/ -> the modules it may include directly
MODULES = {
    "lib": [],
    "logging": ["lib"],
    "windows": ["lib"],
    "updater": ["lib"],
    "wg": ["lib"],
    "ssh": ["lib", "wg", "logging"],
    "text_encoding": ["lib"],
    "sftp": ["lib", "ssh", "text_encoding"],
    "keys": ["lib", "ssh"],
    "vault": ["lib", "ssh"],
    "tunnel": ["lib", "ssh", "wg"],
    "rdp": ["lib", "ssh", "wg"],
    "serial": ["lib", "ssh", "logging"],
    "sync_config": ["lib"],
    "sync": ["lib", "sync_config", "vault", "ssh", "sftp"],
    "mcp": ["lib", "ssh", "sftp"],
    "stats": ["lib", "ssh"],
    "external_edit": ["lib", "ssh", "sftp"],
    "ping": ["lib"],
    "app": [EVERY_MODULE],
    "shell": ["app", "lib", "updater"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")


def direct_deps(table, module):
    deps = table[module]
    if EVERY_MODULE in deps:
        return set(table) - {module, "shell"}
    return set(deps)


def below(table):
    """module -> every module it may include (its dependencies, theirs, and so on)."""
    out = {}
    for module in table:
        seen, todo = set(), list(direct_deps(table, module))
        while todo:
            m = todo.pop()
            if m in seen or m not in table:
                continue
            seen.add(m)
            todo.extend(direct_deps(table, m))
        out[module] = seen
    return out


def table_problems(table):
    problems = []
    for module, deps in table.items():
        for d in deps:
            if d != EVERY_MODULE and d not in table:
                problems.append(f"the table lets {module} include {d}, which is no module")
    for module, reach in below(table).items():
        if module in reach:
            problems.append(f"the table makes {module} depend on itself: dependencies must point down")
    return problems


def violations(root, table):
    """Every include of a module above the including one, and every folder the table lacks."""
    src = os.path.join(root, "src")
    reach = below(table)
    problems = []
    for module in sorted(os.listdir(src)):
        folder = os.path.join(src, module)
        if not os.path.isdir(folder):
            continue
        if module not in table:
            problems.append(f"src/{module} is not in the module table (scripts/check_layers.py, CONTRIBUTING.md)")
            continue
        for dirpath, _, files in os.walk(folder):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or "/" not in m.group(1):
                            continue
                        target = m.group(1).split("/", 1)[0]
                        # Only folders of src/ are modules; other quoted paths (lwIP's own
                        # headers) are someone else's.
                        if target == module or not os.path.isdir(os.path.join(src, target)):
                            continue
                        if target not in reach[module]:
                            allowed = ", ".join(sorted(reach[module])) or "nothing of ours"
                            problems.append(f"{rel}:{number}: {module} includes {m.group(1)}, which is not below it "
                                            f"({module} may include {allowed})")
    return problems


def contributing_table(root):
    """The module map of CONTRIBUTING.md: folder -> the names in its "may depend on" cell."""
    path = os.path.join(root, "CONTRIBUTING.md")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    section = text.split("## Module map and dependencies", 1)[-1].split("\n## ", 1)[0]
    table = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or not cells[0].startswith("`src/"):
            continue
        deps_text = re.sub(r"\([^)]*\)", "", cells[2]).split(";", 1)[0].strip()
        deps = [EVERY_MODULE] if deps_text == EVERY_MODULE else [d.strip() for d in deps_text.split(",") if d.strip()]
        if deps == ["nothing of ours"]:
            deps = []
        for folder in re.findall(r"`src/([a-z_]+)`", cells[0]):
            table[folder] = deps
    return table


def contributing_problems(root, table):
    documented = contributing_table(root)
    problems = []
    for module in sorted(set(table) | set(documented)):
        ours, theirs = table.get(module), documented.get(module)
        if ours is None:
            problems.append(f"CONTRIBUTING.md maps src/{module}, which the table of scripts/check_layers.py lacks")
        elif theirs is None:
            problems.append(f"CONTRIBUTING.md's module map lacks src/{module}")
        elif sorted(ours) != sorted(theirs):
            problems.append(f"CONTRIBUTING.md lets src/{module} depend on {', '.join(theirs) or 'nothing of ours'}, "
                            f"scripts/check_layers.py on {', '.join(ours) or 'nothing of ours'}")
    return problems


def check(root):
    problems = table_problems(MODULES) + contributing_problems(root, MODULES) + violations(root, MODULES)
    for p in problems:
        print(p)
    print(f"layers: {0 if problems else 1} passed, {1 if problems else 0} failed")
    return 1 if problems else 0


def self_test():
    """The checker on scratch trees: each case writes one include and names what must be found."""
    table = {"lib": [], "ssh": ["lib"], "mcp": ["lib", "ssh"], "app": [EVERY_MODULE]}
    cases = [
        # (file, included path, found)
        ("ssh/shell_session.cpp", "mcp/mcp_state.h", True),   # a module above
        ("lib/json.h", "ssh/ssh_state.h", True),               # the ground floor includes nothing of ours
        ("ssh/x.cpp", "app/application.h", True),             # the composition root is above all
        ("mcp/x.cpp", "ssh/ssh_state.h", False),              # a module below
        ("mcp/x.cpp", "lib/json.h", False),                   # below its dependency
        ("app/application.cpp", "mcp/mcp_state.h", False),    # the root includes every module
        ("ssh/x.cpp", "ssh/y.h", False),                       # its own header
        ("ssh/x.cpp", "lwip/tcp.h", False),                    # no folder of src/: someone else's
    ]
    failures = []
    for file, included, found in cases:
        with tempfile.TemporaryDirectory() as root:
            for module in table:
                os.makedirs(os.path.join(root, "src", module))
            with open(os.path.join(root, "src", file), "w") as f:
                f.write(f'#include <string>\n#include "{included}"\n')
            got = violations(root, table)
            if bool(got) != found:
                failures.append(f"{file} including {included}: expected {'a' if found else 'no'} report, got {got}")
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "src", "lib"))
        os.makedirs(os.path.join(root, "src", "newmodule"))
        if not violations(root, {"lib": []}):
            failures.append("a folder missing from the table went unreported")
    if not table_problems({"lib": [], "a": ["b"], "b": ["a"]}):
        failures.append("a cycle in the table went unreported")
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "CONTRIBUTING.md"), "w") as f:
            f.write("# x\n\n## Module map and dependencies\n\n| folder | owns | may depend on |\n|---|---|---|\n"
                    "| `src/lib` | errors | nothing of ours |\n| `src/ssh`, `src/keys` | sessions | lib (all of it) |\n"
                    "| `src/app` | the root | every module |\n\n## Next\n\n| `src/mcp` | x | ssh |\n")
        documented = contributing_table(root)
        expected = {"lib": [], "ssh": ["lib"], "keys": ["lib"], "app": [EVERY_MODULE]}
        if documented != expected:
            failures.append(f"CONTRIBUTING's table read as {documented}, expected {expected}")
        if not contributing_problems(root, {"lib": [], "ssh": ["lib", "wg"], "keys": ["lib"], "app": [EVERY_MODULE]}):
            failures.append("a disagreement with CONTRIBUTING.md went unreported")
    for f in failures:
        print(f)
    print(f"layers self-test: {0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        sys.exit(self_test())
    if len(sys.argv) == 2:
        sys.exit(check(sys.argv[1]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
