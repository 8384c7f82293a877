#!/usr/bin/env python3
"""SIGTERM while the licence terms are shown in a pager, in a pseudo-terminal: through the .run
file (the stub passes the signal on to the text installer) and to the text installer of an
extracted distribution alone, with a real less, a pager that dies without setting the terminal
back, and one that ignores SIGTERM. The installer stops the pager and ends as interrupted; the
terminal keeps its line editing and echo, the next line starts on a line of its own, and no
licence file is left. Then an installer that has to be killed, after it switched the terminal's
echo off: the stub sets the terminal back and says so on a line of its own.

Usage: e2e_setup_terminal.py --run FILE --stub STUB --pack ORVEX_PACK --distribution DIR --version V
"""
import os
import re
import signal
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from tapcheck import check, finish, same  # noqa: E402
from setupfixtures import (Terminal, base_env, cleanup, fresh, pack, read_report,  # noqa: E402
                           report, run, run_file, script, wait_for, work)

extracted = os.path.join(fresh("extracted"), "orvex")
status, _, err = run(run_file, ["--extract", extracted])
same("the distribution is extracted", (0, ""), (status, err))

pagers = {}
for name, body in [
        # Dies by SIGTERM with echo and line editing still off, its prompt on the line.
        ("dies-raw", "stty -icanon -echo\nprintf 'rude pager:'\nexec sleep 60\n"),
        # Ignores SIGTERM: killed by the installer two seconds later.
        ("ignores-term", "trap '' TERM\nstty -icanon -echo\nprintf 'stubborn pager:'\n"
                         "exec sleep 60\n")]:
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    pagers[name] = path
pagers["less"] = "less"

interrupted = b"Interrupted; nothing was installed."
for through in ("the .run file", "the text installer alone"):
    for pager_name, pager in sorted(pagers.items()):
        temporary = fresh("tmp")
        env = dict(base_env, TMPDIR=temporary, PAGER=pager, TERM="xterm")
        terminal = Terminal([os.path.join(work, "never")], env,
                            program=None if through == "the .run file"
                            else os.path.join(extracted, "orvex-install"))
        # The pager has the terminal once line editing is off.
        shown = wait_for(lambda: not terminal.read_until(b"\\Z-never", timeout=0.05)
                         and not terminal.modes()["icanon"])
        os.kill(terminal.pid, signal.SIGTERM)
        status = terminal.finish(timeout=60)
        text = terminal.text()
        where = "through %s, %s pager" % (through, pager_name)
        check("SIGTERM while the terms are in the pager, " + where + ": the pager was up",
              shown, terminal.output)
        same("... the installer stopped the pager and ended as interrupted, without being killed",
             (-signal.SIGTERM if through == "the .run file" else 130, True, False),
             (status, interrupted in text, b"killed" in text))
        same("... the terminal keeps its line editing and echo", terminal.initial_modes,
             terminal.final_modes)
        check("... what follows starts a line of its own",
              re.search(rb"(\A|[\r\n])" + re.escape(interrupted), text) is not None, text)
        same("... no licence file is left, nothing else either", [], os.listdir(temporary))

# An installer that has to be killed, with the terminal's echo and line editing off and a prompt
# on its line: the stub sets the terminal back and starts its message on a line of its own, and
# what the installer left in its temporary directory goes with the stub's directory.
scripted = pack("scripted", {"orvex-install": (0o755, script), "orvex-installer": (0o755, script),
                             "license_terms/license_agreement.txt": (0o644, b"terms\n")})
temporary = fresh("tmp")
terminal = Terminal(["raw"], dict(base_env, TMPDIR=temporary, REPORT=report, TERM="xterm"),
                    program=scripted)
ready = wait_for(lambda: os.path.exists(report + ".ready") and not terminal.modes()["icanon"])
installer_temporary = read_report().get("tmpdir", [""])[0]
planted = os.path.exists(os.path.join(installer_temporary, "licence-terms-planted.txt"))
os.kill(terminal.pid, signal.SIGTERM)
status = terminal.finish(timeout=60)
same("an installer killed with the terminal's echo off: ready, its TMPDIR beside the stub's "
     "directory, a file left there", (True, True, True),
     (ready, installer_temporary.startswith(temporary + "/orvex-setup-tmp."), planted))
same("... the stub ends by the signal, and the terminal has its line editing and echo back",
     (-signal.SIGTERM, terminal.initial_modes), (status, terminal.final_modes))
check("... its message starts on a line of its own, below the prompt",
      re.search(rb"a pager prompt:\r*\n+orvex-setup: the installer had not ended ten seconds "
                rb"after the signal; it was killed\.", terminal.text()) is not None,
      terminal.text())
same("... and the installer's temporary files are gone with the stub's directory", [],
     os.listdir(temporary))

cleanup()
finish()
