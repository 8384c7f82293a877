#!/usr/bin/env python3
"""The portable .run file's wizard on a Debian 11 "workstation": the bare system plus X's own
libraries, GL, the fonts' libraries and Xvfb, and no Qt. Run through tools/insystem.sh with a
network namespace of its own, so that the X server started inside the system meets no other X
server's socket; the keyboard (xdotool) and the pictures (xwd) come from outside the system,
over that server's socket.

The wizard is walked to its final page with the keyboard: welcome, licence (accepted), install
type, destination (given on the command line), confirmation, the installation, the final page,
then Finish, which opens the release notes. A picture of every page goes to the screenshot
directory; each must differ from the page before (the page turned) and show a drawn window, not
a blank one. The installed tree must equal the payload, and ldd inside this system must find
every library of every ELF file of the distribution.

Usage: insystem.sh --private-network workstation workstation.py --run FILE --distribution DIR
           --version VERSION --screenshots DIR
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, ".."))
import portablesystem as system  # noqa: E402
from tapcheck import check, finish, same  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--run", required=True)
parser.add_argument("--distribution", required=True)
parser.add_argument("--version", required=True)
parser.add_argument("--screenshots", required=True)
options = parser.parse_args()

shutil.rmtree(options.screenshots, ignore_errors=True)
os.makedirs(options.screenshots)
run_file = system.copy_in(options.run, "/tmp/" + os.path.basename(options.run))
payload = system.unpack_payload(options.distribution)
display = ":7"
outside = dict(os.environ, DISPLAY=display)
started = []


def start(arguments, env, log):
    """Starts a program inside the system in a process group of its own, ended at exit."""
    with open(system.path(log), "wb") as output:
        process = subprocess.Popen(system.command(arguments, env), stdin=subprocess.DEVNULL,
                                   stdout=output, stderr=subprocess.STDOUT,
                                   start_new_session=True)
    started.append(process)
    return process


def end_all():
    for process in started:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass
        process.wait()


def log(inside):
    with open(system.path(inside), "rb") as f:
        return f.read().decode(errors="replace")


def wait_for(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    return condition()


def window(title, timeout=30):
    """The first visible window with exactly this title, or None."""
    found = subprocess.run(["timeout", str(timeout), "xdotool", "search", "--sync", "--onlyvisible",
                            "--name", "^%s$" % title], env=outside, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL).stdout.split()
    return found[0].decode() if found else None


def key(target, name):
    subprocess.run(["xdotool", "windowfocus", "--sync", target, "key", name], env=outside,
                   check=True)


def picture(target):
    """The window's picture as a binary portable pixmap (PPM)."""
    dump = subprocess.run(["xwd", "-silent", "-id", target], env=outside, stdout=subprocess.PIPE,
                          check=True).stdout
    return subprocess.run(["xwdtopnm"], input=dump, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=True).stdout


def colours(ppm):
    """The number of distinct colours of a PPM picture."""
    # Header: P6, width, height, maximum value, each followed by whitespace.
    fields, rest = ppm.split(maxsplit=4)[:4], ppm.split(maxsplit=4)[4]
    width, height = int(fields[1]), int(fields[2])
    pixels = rest[:width * height * 3]
    return len({pixels[i:i + 3] for i in range(0, len(pixels), 3)})


def shot(target, name, previous, timeout=20):
    """Waits until the window's picture differs from previous and holds still, saves it as
    <name>.png and returns it; None when it never changed."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        now = picture(target)
        if now != previous and now == last:
            png = subprocess.run(["pnmtopng"], input=now, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, check=True).stdout
            with open(os.path.join(options.screenshots, name + ".png"), "wb") as f:
                f.write(png)
            return now
        last = now
        time.sleep(0.2)
    return None


try:
    server = start(["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                   system.BASE_ENV, "/tmp/xvfb.log")
    up = wait_for(lambda: os.path.exists(system.path("/tmp/.X11-unix/X7")), 30)
    check("Xvfb runs inside the workstation", up, log("/tmp/xvfb.log"))

    wizard_env = dict(system.BASE_ENV, DISPLAY=display, TERM="dumb")
    program = start([run_file, "/opt/orvex"], wizard_env, "/tmp/wizard.log")
    wizard = window("Tavrin Orvex Installer")
    check("the .run file starts the wizard (the carried Qt and xcb plugin, the system's X)",
          wizard is not None, log("/tmp/wizard.log"))
    if wizard is None:
        finish()

    pages = []
    page = shot(wizard, "0-welcome", None)
    pages.append(("welcome", page))
    for name, keys in [("1-licence", ["Return"]), ("1-licence-accepted", ["alt+a"]),
                       ("2-install-type", ["Return"]), ("3-destination", ["Return"]),
                       ("4-ready", ["Return"])]:
        for k in keys:
            key(wizard, k)
        page = shot(wizard, name, page)
        pages.append((name, page))
    key(wizard, "Return")
    installed = wait_for(lambda: os.path.exists(system.path("/opt/orvex/.installed")), 120)
    check("Install: the installation is marked finished", installed, log("/tmp/wizard.log"))
    # The steps after the copy run on the wizard's thread; the post-install script is the last.
    wait_for(lambda: not os.path.exists(system.path("/opt/orvex/post-install.sh")), 60)
    page = shot(wizard, "5-finished", page)
    pages.append(("5-finished", page))
    for name, picture_data in pages:
        check("the page %s turned and was drawn" % name,
              picture_data is not None and colours(picture_data) > 16,
              "no new picture" if picture_data is None else "%d colours" % colours(picture_data))

    # Finish, with the release-notes box checked as it comes: the viewer opens.
    key(wizard, "Return")
    viewer = window("RELEASE-NOTES")
    check("Finish on the final page opens the release notes", viewer is not None,
          log("/tmp/wizard.log"))
    if viewer is not None:
        check("the release notes are drawn", shot(viewer, "6-release-notes", None) is not None)
    same("the installed tree is the payload", [],
         system.installed_as_payload(payload, "/opt/orvex", options.version))
    same("the wizard said nothing on its way", "", log("/tmp/wizard.log"))
    check("the wizard keeps running while the viewer is open", program.poll() is None)
    check("Xvfb kept running", server.poll() is None, log("/tmp/xvfb.log"))
finally:
    end_all()

status, out, err = system.run([run_file, "--extract", "/tmp/distribution"])
same("the stub extracts the distribution", (0, ""), (status, err))
files = system.elf_files(system.path("/tmp/distribution"))
check("the distribution's ELF files are found", len(files) > 40, files)
for inside in files + system.elf_files(system.path("/opt/orvex")):
    missing, answer = system.missing_libraries(inside)
    same("ldd %s: finds every library" % inside, set(), missing)

same("the cached system is as it was made (the test wrote only to its overlay)", [],
     system.cached_system_changes())
finish()
