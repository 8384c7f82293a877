#!/usr/bin/env python3
"""The portable .run file on a bare system (debootstrap --variant=minbase, nothing added), as a
new user on a compute node meets it: run through tools/insystem.sh, which gives this script a
private overlay of the system with its own /proc, /dev and /tmp.

- unattended, --accept-license -y /opt/orvex, as root, and as nobody into a directory of its own:
  status 0 and the installed tree equal to the payload (as GNU tar unpacks it), nothing left in
  /tmp;
- in a pseudo-terminal without a pager (a bare system has no less): the terms printed, the
  question answered "yes" (installed), "no" (status 3, nothing installed), and Ctrl-C at the
  question (the installer says it was interrupted, the stub then ends by SIGINT, nothing is
  installed, the terminal is clean, nothing is left in /tmp);
- ldd of every ELF file of the distribution (the stub, the programs, every carried library and
  plugin) and of the installed suite: the only libraries not found are the display's own, and
  orvex-install, its libraries and the suite's programs find everything;
- a directory holding a broken libQt5Core.so.5 named by LD_LIBRARY_PATH does not reach the
  programs, which find the carried one first (a truncated file and a library of another name);
  the same program with its run path as DT_RUNPATH (searched after LD_LIBRARY_PATH) is broken by
  the same directory, so it is the kind of run path that keeps it out.

Usage: insystem.sh SYSTEM bare.py --run FILE --distribution DIR --version VERSION
"""
import argparse
import os
import re
import shutil
import signal
import sys

sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, ".."))
sys.path.insert(0, os.path.join(here, "..", "installer", "text"))
import portablesystem as system  # noqa: E402
from tapcheck import check, finish, same  # noqa: E402
from textterminal import Terminal, clean_terminal  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--run", required=True)
parser.add_argument("--distribution", required=True)
parser.add_argument("--version", required=True)
options = parser.parse_args()

run_file = system.copy_in(options.run, "/tmp/" + os.path.basename(options.run))
payload = system.unpack_payload(options.distribution)


def leftovers():
    """What is in the system's /tmp besides the .run file and the test's own payload."""
    return sorted(set(os.listdir(system.path("/tmp"))) - {os.path.basename(run_file), "payload"})


# Unattended, as the cluster's documentation says to run it.
status, out, err = system.run([run_file, "--accept-license", "-y", "/opt/orvex"])
same("unattended as root: status 0", (0, ""), (status, err))
check("... it says where the suite is", 'is installed in "/opt/orvex"' in out, out)
same("... the installed tree is the payload", [],
     system.installed_as_payload(payload, "/opt/orvex", options.version))
same("... nothing is left in /tmp", [], leftovers())
status, out, err = system.run(["/opt/orvex/bin/orvex"])
check("... the suite's program runs", status == 0 and "back end" in out, out + err)

# Another user, into a directory of its own, its home nowhere (as nobody's is).
os.makedirs(system.path("/srv/nobody"))
os.chown(system.path("/srv/nobody"), 65534, 65534)
status, out, err = system.run([run_file, "--accept-license", "/srv/nobody/orvex"],
                              env=dict(system.BASE_ENV, HOME="/nonexistent", LOGNAME="nobody",
                                       USER="nobody"), user="nobody:nogroup")
same("unattended as nobody: status 0", (0, ""), (status, err))
same("... the installed tree is the payload", [],
     system.installed_as_payload(payload, "/srv/nobody/orvex", options.version))
same("... nothing is left in /tmp", [], leftovers())

# In a pseudo-terminal, as a user at a terminal runs it: the terms, the question, an answer.
terminal_env = dict(system.BASE_ENV, TERM="xterm")
question = rb"Do you accept the terms of the licence agreement\? Type \"yes\" to accept: "
# Ctrl-C: the installer ends as interrupted, and the stub, sent the same SIGINT by the terminal,
# then ends by it, as the shell that started it expects of an interrupted program.
for answer, keys, expected in [("yes", b"yes\r", 0), ("no", b"no\r", 3),
                               ("Ctrl-C", b"\x03", -signal.SIGINT)]:
    destination = "/opt/by-terminal-" + answer.lower().replace("-", "")
    terminal = Terminal("/usr/sbin/chroot",
                        system.command([run_file, destination], terminal_env)[1:],
                        env={"PATH": "/usr/bin:/bin"}, cwd="/")
    asked = terminal.read_until(question, timeout=60)
    check("in a terminal, answered %s: the terms are shown, then the question" % answer,
          asked and b"LICENSE AGREEMENT" in terminal.output.upper().replace(b"LICENCE", b"LICENSE"),
          terminal.text())
    terminal.type(keys)
    status = terminal.finish(timeout=120)
    text = terminal.text()
    same("... it ends " + ("by SIGINT" if expected < 0 else "with status %d" % expected),
         expected, status)
    if expected == 0:
        same("... the installed tree is the payload", [],
             system.installed_as_payload(payload, destination, options.version))
    else:
        check("... nothing is installed", not os.path.exists(system.path(destination)), text)
        message = ("Interrupted; nothing was installed." if answer == "Ctrl-C"
                   else "The licence terms were not accepted; nothing was installed.")
        check("... it says so on a line of its own",
              re.search(r"(^|[\r\n])" + re.escape(message), text) is not None, text)
    check("... the terminal is left clean (cursor shown, last line ended)",
          clean_terminal(terminal.output), repr(terminal.output[-300:]))
    same("... nothing is left in /tmp", [], leftovers())

# Every ELF file of the distribution, unpacked by the stub, and of the installed suite, through
# this system's own ldd.
status, out, err = system.run([run_file, "--extract", "/tmp/distribution"])
same("the stub extracts the distribution", (0, ""), (status, err))
distribution = system.path("/tmp/distribution")
files = system.elf_files(distribution) + system.elf_files(system.path("/opt/orvex"))
check("the distribution's ELF files are found (programs, libraries, plugins, the suite's)",
      len(files) > 40 and "/tmp/distribution/orvex-install" in files, files)
status, out, err = system.run(["ldd", run_file])
check("the stub of the .run file is static", "not a dynamic executable" in out + err, out + err)
# orvex-install is what a node without a display runs; nothing it loads may lack anything.
_, answer = system.missing_libraries("/tmp/distribution/orvex-install")
needed_by_text_installer = set(re.findall(r"(/tmp/distribution/lib/\S+)", answer))
for inside in files:
    missing, answer = system.missing_libraries(inside)
    if inside in needed_by_text_installer or inside.startswith("/opt/") or \
            inside == "/tmp/distribution/orvex-install":
        same("ldd %s: finds every library" % inside, set(), missing)
    else:
        same("ldd %s: lacks nothing but the display's own libraries" % inside, set(),
             missing - system.DISPLAY_LIBRARIES)
check("orvex-install's libraries include Qt's core, ICU and libarchive, carried",
      {"/tmp/distribution/lib/" + name for name in
       ("libQt5Core.so.5", "libicuuc.so.67", "libarchive.so.13")} <= needed_by_text_installer,
      sorted(needed_by_text_installer))

# A user's LD_LIBRARY_PATH that names a broken Qt: the run paths (DT_RPATH, searched before
# LD_LIBRARY_PATH) keep it out, for the program alone and for the whole installation.
broken_rows = [("a truncated file", b"\x7fELF\x02\x01\x01"),
               ("a library of another name", open(system.path("/tmp/distribution/lib/libz.so.1"),
                                                  "rb").read())]
for row, contents in broken_rows:
    broken = "/tmp/broken-qt"
    shutil.rmtree(system.path(broken), ignore_errors=True)
    os.makedirs(system.path(broken))
    with open(system.path(broken + "/libQt5Core.so.5"), "wb") as f:
        f.write(contents)
    env = dict(system.BASE_ENV, LD_LIBRARY_PATH=broken)
    status, out, err = system.run(["/tmp/distribution/orvex-install", "--version"], env=env)
    check("LD_LIBRARY_PATH with %s as libQt5Core.so.5: orvex-install runs" % row,
          status == 0 and out.strip() != "", "status %s\n%s%s" % (status, out, err))
    # The control: the same program with its run path searched after LD_LIBRARY_PATH, as the
    # linker's default DT_RUNPATH would have it, is broken by the same directory.
    turned = system.with_runpath(system.path("/tmp/distribution/orvex-install"),
                                 system.path("/tmp/distribution/orvex-install-runpath"))
    same("... the control's copy has its one DT_RPATH turned into DT_RUNPATH", 1, turned)
    status, out, err = system.run(["/tmp/distribution/orvex-install-runpath", "--version"])
    check("... the control: with DT_RUNPATH instead, without LD_LIBRARY_PATH, it runs",
          status == 0, "status %s\n%s%s" % (status, out, err))
    status, out, err = system.run(["/tmp/distribution/orvex-install-runpath", "--version"],
                                  env=env)
    check("... the control: with DT_RUNPATH instead, the same directory breaks it",
          status != 0 and "libQt5Core.so.5" in err, "status %s\n%s%s" % (status, out, err))
    destination = "/opt/with-ld-library-path-%d" % broken_rows.index((row, contents))
    status, out, err = system.run([run_file, "--accept-license", destination], env=env)
    same("... the .run file installs", (0, ""), (status, err))
    same("... the installed tree is the payload", [],
         system.installed_as_payload(payload, destination, options.version))

same("the cached system is as it was made (the test wrote only to its overlay)", [],
     system.cached_system_changes())
finish()
