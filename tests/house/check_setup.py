#!/usr/bin/env python3
"""Fails when the set-up opens something on a user's machine or the tree holds a password.

- The run command (scripts/run.sh and every script it calls) installs no server package
  and makes no account: only the test command opens the test account, through
  scripts/test-account.sh, and the run command may call that only to close it.
- No file writes an account password: no literal "user:password" fed to chpasswd, no
  literal given to useradd/usermod -p, no string constant named ...password / ...passwd.

Argument: the source folder.
"""
import os
import pathlib
import re
import sys

RUN_COMMAND = "scripts/run.sh"
ACCOUNT_HELPER = "scripts/test-account.sh"

# A package that runs a service others can log in to or fetch from.
SERVER_PACKAGE = re.compile(r"^(openssh-server|tinysshd|dropbear(-bin)?|telnetd|\S*-server|\S*ftpd\S*|"
                            r"samba|nfs-kernel-server|xrdp|\S*vnc\S*server\S*)$")
ACCOUNT_TOOLS = re.compile(r"\b(useradd|adduser|chpasswd|usermod|passwd)\b")
CALL = re.compile(r"(?:^|[\s;&|(])(?:bash\s+|exec\s+)?(?:\"?\$\w+/)?(scripts/[\w.-]+\.sh)\b([^;&|\n]*)")
ARRAY = re.compile(r"\b\w+=\(([^)]*)\)", re.S)
APT_INSTALL = re.compile(r"apt-get\s+install\b([^\n]*)")

# A literal "user:secret" on a line that feeds chpasswd (echo/printf/here-string).
CHPASSWD_LITERAL = re.compile(r"""['"][a-z_][a-z0-9_-]*:[^'"\s$%{}]+['"][^\n]*\|\s*chpasswd|"""
                              r"""chpasswd\s*<<<\s*['"]?[a-z_][a-z0-9_-]*:[^'"\s$%{}]+""")
USERADD_LITERAL = re.compile(r"""\b(useradd|usermod)\b[^\n]*\s(-p|--password)\s+('[^']+'|"[^"$]+"|[^\s'"$])""")
# A constant whose name ends in password/passwd given a non-empty string literal.
CONSTANT = re.compile(r"""(?:^|[\s,(])(?:k|[A-Z_]*_)?\w*?(?:Password|Passwd|PASSWORD|PASSWD)\s*=\s*"""
                      r"""(?:u8|L)?(["'])(?!\1)[^"'\n]+\1""")
CPP_CONSTANT = re.compile(r"""\b(?:constexpr|const)\b[^=;\n]*\b\w*(?:Password|Passwd|PASSWORD|PASSWD)\s*"""
                          r"""(?:\[\])?\s*=\s*"[^"\n]+\"""")

# Every pattern above needs one of these on its line.
HINT = re.compile(r"chpasswd|useradd|usermod|Passw|PASSW")

SKIP_DIRS = {".git", "node_modules", "lib", "__pycache__", "corpus", "regressions"}
TEXT_SUFFIXES = {".sh", ".py", ".cpp", ".hpp", ".h", ".js", ".cmake", ".txt", ".md", ".json", ".in", ""}


def without_comments(text):
    return "\n".join(line.split("#", 1)[0] if not line.lstrip().startswith("#!") else "" for line in
                     text.splitlines())


def run_command_faults(root):
    faults, seen, todo = [], set(), [RUN_COMMAND]
    while todo:
        rel = todo.pop()
        if rel in seen:
            continue
        seen.add(rel)
        path = root / rel
        if not path.exists():
            faults.append(f"{rel}: called by the run command but missing")
            continue
        text = without_comments(path.read_text())
        words = [w for body in ARRAY.findall(text) for w in body.split()]
        words += [w for args in APT_INSTALL.findall(text) for w in args.split() if not w.startswith(("-", "$", '"'))]
        faults += [f"{rel}: the run command installs the server package {w}" for w in words if SERVER_PACKAGE.match(w)]
        if ACCOUNT_TOOLS.search(text):
            faults.append(f"{rel}: the run command changes accounts ({ACCOUNT_TOOLS.search(text).group(1)})")
        for called, args in CALL.findall(text):
            if called == rel:
                continue
            if called == ACCOUNT_HELPER:
                if args.split()[:1] != ["close"]:
                    faults.append(f"{rel}: the run command calls {ACCOUNT_HELPER}{args} (only close is allowed)")
                continue
            todo.append(called)
    return faults


def source_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(files):
            path = pathlib.Path(folder) / name
            if path.suffix in TEXT_SUFFIXES and name != "package-lock.json":
                yield path.relative_to(root), path


def password_faults(root, this_file):
    faults = []
    for rel, path in source_files(root):
        if path.resolve() == this_file:
            continue
        try:
            text = path.read_text()
        except (UnicodeDecodeError, OSError):
            continue
        for no, line in enumerate(text.splitlines(), 1):
            if not HINT.search(line):
                continue
            for what, pattern in (("a literal password fed to chpasswd", CHPASSWD_LITERAL),
                                  ("a literal password given to useradd/usermod", USERADD_LITERAL),
                                  ("a password constant", CPP_CONSTANT), ("a password constant", CONSTANT)):
                if pattern.search(line):
                    faults.append(f"{rel}:{no}: {what}: {line.strip()}")
                    break
    return faults


# Forms the patterns must keep catching (built here so that this file holds none whole).
MUST_CATCH = [
    "echo 'palitest:" + "pw-1' | chpasswd",
    "printf 'palitest:" + "pw-1\\n' | chpasswd",
    "chpasswd <<< 'palitest:" + "pw-1'",
    "useradd -m -p '$y$j9T$" + "abc' palitest",
    'inline constexpr const char* kPasswordUser' + 'Password = "pw-1";',
    '    PASS' + 'WORD = "pw-1"',
    'TEST_PASS' + 'WORD="pw-1"',
]
MUST_PASS = [
    "printf '%s:%s\\n' \"$ACCOUNT\" \"$password\" | chpasswd",
    'inline constexpr const char* kPasswordUser = "palitest";',
    'inline constexpr const char* kPasswordUserPasswordFile = "/run/x/palitest.password";',
    "    PASSWORD = _test_password()",
    'useradd -m -p "$hash" palitest',
    '    h.password = "not-the-password";',
]


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2])
    patterns = (CHPASSWD_LITERAL, USERADD_LITERAL, CPP_CONSTANT, CONSTANT)
    faults = [f"the check misses: {s}" for s in MUST_CATCH if not any(p.search(s) for p in patterns)]
    faults += [f"the check flags a sound form: {s}" for s in MUST_PASS if any(p.search(s) for p in patterns)]
    faults += run_command_faults(root)
    faults += password_faults(root, pathlib.Path(__file__).resolve())
    for line in faults:
        print(line)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
