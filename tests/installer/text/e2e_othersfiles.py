#!/usr/bin/env python3
"""The text installer and files that are not the installation's own: a payload whose file-type
description and post-install script are symbolic links (out of the installation, or within it),
and installation files, licence terms and a Makefile that another user planted in the shared
/tmp from which root runs an installer kept apart from its files. The second part runs in a
private mount namespace with a /tmp of its own; the machine's /tmp is never touched.

Usage: e2e_othersfiles.py --distribution DIR
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# The shared checks live in the source tree, which a test run must not write into.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from tapcheck import check, finish, same  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--distribution", required=True)
options = parser.parse_args()

work = tempfile.mkdtemp(prefix="orvex-others-")
# Read by nobody in the namespace part.
os.chmod(work, 0o755)
home = os.path.join(work, "home")
os.makedirs(os.path.join(home, ".local/share"))
# xdg-mime as a stand-in that says how it was run: the real one, run by root, would register
# the file type system-wide.
stand_ins = os.path.join(work, "stand-ins")
os.makedirs(stand_ins)
xdg_log = os.path.join(work, "xdg-mime.log")
with open(os.path.join(stand_ins, "xdg-mime"), "w") as script:
    script.write('#!/bin/sh\necho "$*" >> "%s"\n' % xdg_log)
os.chmod(os.path.join(stand_ins, "xdg-mime"), 0o755)
env = {k: v for k, v in os.environ.items()
       if k not in ("DISPLAY", "WAYLAND_DISPLAY", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                    "PAGER", "QT_QPA_PLATFORM", "XDG_UTILS_INSTALL_MODE")}
env.update(HOME=home, LC_ALL="C.UTF-8", XDG_DATA_HOME=os.path.join(home, ".local/share"),
           PATH=stand_ins + ":/usr/sbin:/usr/bin:/sbin:/bin")


def suite_with(name, links, files=()):
    """The demonstration suite, unpacked, with the given (path, link target) links and (path,
    contents, mode) files in place of its own, packed again by GNU tar."""
    suite = os.path.join(work, name)
    os.makedirs(suite)
    subprocess.run(["tar", "-xzf", os.path.join(options.distribution, "orvex.tgz"), "-C", suite],
                   check=True)
    for path, contents, mode in files:
        os.makedirs(os.path.dirname(os.path.join(suite, path)), exist_ok=True)
        with open(os.path.join(suite, path), "w") as f:
            f.write(contents)
        os.chmod(os.path.join(suite, path), mode)
    for path, target in links:
        os.unlink(os.path.join(suite, path))
        os.symlink(target, os.path.join(suite, path))
    payload = os.path.join(work, name + ".tgz")
    subprocess.run(["tar", "-czf", payload, "-C", suite, "."], check=True)
    return payload


def distribution_with(name, payload):
    directory = os.path.join(work, name)
    os.makedirs(directory)
    shutil.copy2(os.path.join(options.distribution, "orvex-install"), directory)
    shutil.copytree(os.path.join(options.distribution, "license_terms"),
                    os.path.join(directory, "license_terms"))
    shutil.copy2(payload, os.path.join(directory, "orvex.tgz"))
    return directory


def install(distribution, destination):
    done = subprocess.run([os.path.join(distribution, "orvex-install"), "--accept-license",
                           "--no-desktop", destination], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=work,
                          timeout=120)
    return done.returncode, done.stderr.decode()


def contents(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


# --- Links in the payload: out of the installation, and within it. ---
elsewhere = os.path.join(work, "elsewhere")
os.makedirs(elsewhere)
tool_log = os.path.join(work, "tool.log")
important = "<mime-info/>\n"
tool = '#!/bin/sh\necho "$0" >> "%s"\n' % tool_log
with open(os.path.join(elsewhere, "important.xml"), "w") as f:
    f.write(important)
with open(os.path.join(elsewhere, "tool.sh"), "w") as f:
    f.write(tool)
os.chmod(os.path.join(elsewhere, "tool.sh"), 0o755)

out = distribution_with("links-out", suite_with("suite-out", [
    ("hok-mime.xml", os.path.join(elsewhere, "important.xml")),
    ("post-install.sh", "../elsewhere/tool.sh")]))
destination = os.path.join(work, "dest-out")
status, stderr = install(out, destination)
same("links out of the installation: status 0, a warning naming each",
     (0, 'Warning: "xdg-mime" was not run: "{0}/hok-mime.xml" does not lead to a file in the '
         'installation.\nWarning: "{0}/post-install.sh" was not run: "{0}/post-install.sh" does '
         'not lead to a file in the installation.\n'.format(destination)),
     (status, stderr))
same("links out of the installation: what they lead to is untouched, and not run",
     (important, tool, None, None),
     (contents(os.path.join(elsewhere, "important.xml")),
      contents(os.path.join(elsewhere, "tool.sh")), contents(tool_log), contents(xdg_log)))
check("links out of the installation: the links are gone",
      not os.path.lexists(os.path.join(destination, "hok-mime.xml"))
      and not os.path.lexists(os.path.join(destination, "post-install.sh")))
check("links out of the installation: the installation is finished",
      os.path.isfile(os.path.join(destination, ".installed")))

post_log = os.path.join(work, "post.log")
within = distribution_with("links-in", suite_with(
    "suite-in", [("hok-mime.xml", "share/hok.xml"), ("post-install.sh", "bin/post.sh")],
    [("share/hok.xml", important, 0o644),
     ("bin/post.sh", '#!/bin/sh\necho "$0" >> "%s"\n' % post_log, 0o755)]))
destination = os.path.join(work, "dest-in")
status, stderr = install(within, destination)
same("links within the installation: status 0, no warning", (0, ""), (status, stderr))
same("links within the installation: used by the names they resolve to",
     ("install %s/share/hok.xml\n" % destination, "%s/bin/post.sh\n" % destination),
     (contents(xdg_log), contents(post_log)))
check("links within the installation: the links are gone, what they led to stays",
      not os.path.lexists(os.path.join(destination, "hok-mime.xml"))
      and not os.path.lexists(os.path.join(destination, "post-install.sh"))
      and contents(os.path.join(destination, "share/hok.xml")) == important
      and os.path.isfile(os.path.join(destination, "bin/post.sh")))

# --- A tree whose files link out of it. ---
# The file-type description and a note of an unpacked tree link to a file outside that only its
# owner may read: they are installed as links to it, not as copies anyone may read, and the
# description is not registered.
secret_dir = os.path.join(work, "secret")
os.makedirs(secret_dir)
secret = os.path.join(secret_dir, "secret.xml")
with open(secret, "w") as f:
    f.write("owner only: s3cr3t\n")
os.chmod(secret, 0o600)
linked_tree = os.path.join(work, "linked-tree")
os.makedirs(linked_tree)
subprocess.run(["tar", "-xzf", os.path.join(options.distribution, "orvex.tgz"), "-C", linked_tree],
               check=True)
shutil.copy2(os.path.join(options.distribution, "orvex-install"), linked_tree)
shutil.copytree(os.path.join(options.distribution, "license_terms"),
                os.path.join(linked_tree, "license_terms"))
os.unlink(os.path.join(linked_tree, "hok-mime.xml"))
os.symlink(secret, os.path.join(linked_tree, "hok-mime.xml"))
os.symlink(secret, os.path.join(linked_tree, "notes.txt"))
destination = os.path.join(work, "dest-linked-tree")
registered = contents(xdg_log)
status, stderr = install(linked_tree, destination)
same("a tree linking out: status 0, the description not used",
     (0, 'Warning: "xdg-mime" was not run: "{0}/hok-mime.xml" does not lead to a file in the '
         'installation.\n'.format(destination), registered),
     (status, stderr, contents(xdg_log)))
notes = os.path.join(destination, "notes.txt")
same("a tree linking out: the link is installed as a link, no copy of the secret",
     (secret, False),
     (os.readlink(notes) if os.path.islink(notes) else "a copy: %o" % os.stat(notes).st_mode,
      os.path.lexists(os.path.join(destination, "hok-mime.xml"))))

# --- The destination moved by another user once the files are in place. ---
# It lies in a directory of nobody's. As the files are in place (when the installer runs ldd on
# the installed programs, here a stand-in that makes the move first), nobody renames it and puts
# a link to a directory of root's in its place, which holds a post-install script and a file-type
# description of its own. Neither is used, nor removed; the steps say what another user can change.
if os.geteuid() == 0:
    theirs = os.path.join(work, "theirs")
    os.makedirs(theirs)
    os.chown(theirs, 65534, 65534)
    victim = os.path.join(work, "victim")
    os.makedirs(victim)
    proof = os.path.join(work, "victim-ran")
    with open(os.path.join(victim, "post-install.sh"), "w") as f:
        f.write('#!/bin/sh\necho ran > "%s"\n' % proof)
    os.chmod(os.path.join(victim, "post-install.sh"), 0o755)
    with open(os.path.join(victim, "hok-mime.xml"), "w") as f:
        f.write(important)
    mover = os.path.join(work, "mover")
    os.makedirs(mover)
    with open(os.path.join(mover, "ldd"), "w") as script:
        script.write('#!/bin/sh\n[ -e "$MOVED_DEST.moved" ] || setpriv --reuid=65534 '
                     '--regid=65534 --clear-groups -- sh -c \'mv "$0" "$0.moved" && '
                     'ln -s "$1" "$0"\' "$MOVED_DEST" "$MOVED_TO"\n'
                     # ldd itself, further along the path.
                     'PATH=${PATH#*:} exec ldd "$@"\n')
    os.chmod(os.path.join(mover, "ldd"), 0o755)
    destination = os.path.join(theirs, "dest")
    moved_env = dict(env, PATH=mover + ":" + env["PATH"], MOVED_DEST=destination,
                     MOVED_TO=victim)
    registered = contents(xdg_log)
    done = subprocess.run([os.path.join(options.distribution, "orvex-install"),
                           "--accept-license", "--no-desktop", destination],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=moved_env, cwd=work, timeout=120)
    same("destination moved after the copy: status 0, the steps refused, naming the directory",
         (0, 'Warning: "xdg-mime" was not run: another user can change "{0}".\n'
             'Warning: "{1}/post-install.sh" was not run: another user can change "{0}".\n'
             .format(theirs, destination)),
         (done.returncode, done.stderr.decode()))
    same("destination moved after the copy: root's script not run, its files untouched",
         (None, important, True, registered),
         (contents(proof), contents(os.path.join(victim, "hok-mime.xml")),
          os.access(os.path.join(victim, "post-install.sh"), os.X_OK), contents(xdg_log)))
    check("destination moved after the copy: the installation is where it was made",
          os.path.isfile(os.path.join(destination + ".moved", ".installed"))
          and os.path.isfile(os.path.join(destination + ".moved", "post-install.sh"))
          and not os.path.lexists(os.path.join(victim, ".installed")))

# --- Another user's link where the destination goes. ---
# In a sticky directory anyone may write to, nobody has put a link to a directory of root's, with
# a post-install script and a file-type description of its own, at the name root installs to:
# refused, even with --yes, before anything is done there.
if os.geteuid() == 0:
    sticky = os.path.join(work, "sticky")
    os.makedirs(sticky)
    os.chmod(sticky, 0o1777)
    victim = os.path.join(work, "victim-linked")
    os.makedirs(victim)
    for name, text in (("post-install.sh", "#!/bin/sh\n# root's\n"), ("hok-mime.xml", important)):
        with open(os.path.join(victim, name), "w") as f:
            f.write(text)
    os.chmod(os.path.join(victim, "post-install.sh"), 0o755)
    for way, destination in (("orvex", "orvex"), ("way", "way/orvex")):
        where = "on the way" if way == "way" else "at the destination"
        link = os.path.join(sticky, way)
        os.symlink(victim, link)
        os.lchown(link, 65534, 65534)
        destination = os.path.join(sticky, destination)
        done = subprocess.run([os.path.join(options.distribution, "orvex-install"),
                               "--accept-license", "--no-desktop", "--yes", destination],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env, cwd=work, timeout=120)
        same("another user's link %s: refused, naming it" % where,
             (1, 'Destination "%s" cannot be used: "%s" is another user\'s symbolic link.\n'
                 % (destination, link)),
             (done.returncode, done.stderr.decode()))
        same("another user's link %s: what it leads to is untouched" % where,
             ["hok-mime.xml", "post-install.sh"], sorted(os.listdir(victim)))
        os.unlink(link)

# --- A distribution of root's that reaches another user's link. ---
# Root's files link, through a link of nobody's in nobody's directory, to files of root's: the
# link could be pointed elsewhere between the check and the copy (while the licence is read, say).
# The distribution is passed over, naming the directory, as an archive and as a tree.
if os.geteuid() == 0:
    alice = os.path.join(work, "alice")
    os.makedirs(alice)
    os.chown(alice, 65534, 65534)
    roots = os.path.join(work, "roots")
    os.makedirs(roots)
    shutil.copy2(os.path.join(options.distribution, "orvex.tgz"), os.path.join(roots, "good.tgz"))
    with open(os.path.join(roots, "post.sh"), "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(os.path.join(roots, "post.sh"), 0o755)
    for name, target in (("arch", "good.tgz"), ("post", "post.sh")):
        os.symlink(os.path.join(roots, target), os.path.join(alice, name))
        os.lchown(os.path.join(alice, name), 65534, 65534)
    chained_archive = distribution_with("chained-archive", os.path.join(roots, "good.tgz"))
    os.unlink(os.path.join(chained_archive, "orvex.tgz"))
    os.symlink(os.path.join(alice, "arch"), os.path.join(chained_archive, "orvex.tgz"))
    chained_tree = os.path.join(work, "chained-tree")
    os.makedirs(chained_tree)
    subprocess.run(["tar", "-xzf", os.path.join(options.distribution, "orvex.tgz"), "-C",
                    chained_tree], check=True)
    shutil.copy2(os.path.join(options.distribution, "orvex-install"), chained_tree)
    shutil.copytree(os.path.join(options.distribution, "license_terms"),
                    os.path.join(chained_tree, "license_terms"))
    os.unlink(os.path.join(chained_tree, "post-install.sh"))
    os.symlink(os.path.join(alice, "post"), os.path.join(chained_tree, "post-install.sh"))
    for kind, distribution in (("archive", chained_archive), ("tree", chained_tree)):
        destination = os.path.join(work, "dest-chained-" + kind)
        status, stderr = install(distribution, destination)
        same("a chain through another user's link, %s: passed over, naming their directory" % kind,
             (1, 'Warning: Passed over "{0}": another user can change "{1}".\n'
                 'Tavrin Orvex installation files not found in "{0}", and those in "{0}" were '
                 'passed over.\n'.format(distribution, alice), False),
             (status, stderr, os.path.lexists(destination)))

# --- Files another user planted in /tmp, where root works. ---
# The scenario runs in a mount namespace of its own, over a fresh /tmp. Root's installer lies in
# /tmp/root/bin, apart from any installation files, or in /tmp/root/dist beside its own; nobody
# copies their files into /tmp from a staging directory of root's. The script ends by saying,
# on lines of their own, the status, the installer's standard error, whether the destination was
# made, whether the planted post-install script ran, and the installed desktop entry's Exec line.
scenario = r"""
set -u
work=$1 program=$2 theirs=$3 ours=$4 shift 4
exec 3<"$work"
mount -t tmpfs -o mode=1777,size=64m orvex-planted /tmp || exit 99
mkdir -p /tmp/root/bin /tmp/root/dist /tmp/root/stage
cp -R "/proc/self/fd/3/$theirs/." /tmp/root/stage/ || exit 98
printf '#!/bin/sh\nexit 0\n' >/tmp/root/xdg-mime
chmod 755 /tmp/root/xdg-mime
chmod -R a+rX /tmp/root
if [ "$ours" = dist ]; then
    cp -R "/proc/self/fd/3/dist/." /tmp/root/dist/ || exit 97
    installer=/tmp/root/dist/orvex-install
else
    cp "/proc/self/fd/3/dist/orvex-install" /tmp/root/bin/ || exit 97
    installer=/tmp/root/bin/orvex-install
fi
if [ "$theirs" = own-makefile ]; then
    : > /tmp/Makefile
else
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
        sh -c 'umask 022 && cp -R /tmp/root/stage/. /tmp/' || exit 96
fi
cd /tmp
PATH=/tmp/root:$PATH "$installer" --accept-license /tmp/root/dest >/tmp/root/out 2>/tmp/root/err
echo "status=$?"
echo "stderr=$(tr '\n' '|' </tmp/root/err)"
if [ -e /tmp/root/dest ]; then echo "destination=made"; else echo "destination=none"; fi
if [ -e /tmp/planted-ran ]; then echo "planted=ran"; else echo "planted=not run"; fi
echo "exec=$(grep '^Exec=' /tmp/root/dest/icons/tavrin-orvex.desktop 2>/dev/null)"
"""

planted_script = "#!/bin/sh\necho ran > /tmp/planted-ran\n"
dist = distribution_with("dist", os.path.join(options.distribution, "orvex.tgz"))
planted = {}
# An archive of theirs, whose post-install script would run as root, with licence terms.
planted["archive"] = os.path.join(work, "theirs-archive")
shutil.copytree(os.path.join(options.distribution, "license_terms"),
                os.path.join(planted["archive"], "license_terms"))
shutil.copy2(suite_with("suite-planted", [], [("post-install.sh", planted_script, 0o755)]),
             os.path.join(planted["archive"], "orvex.tgz"))
# A tree of theirs: the whole of /tmp would be copied.
planted["tree"] = os.path.join(work, "theirs-tree")
shutil.copytree(os.path.join(options.distribution, "license_terms"),
                os.path.join(planted["tree"], "license_terms"))
os.makedirs(os.path.join(planted["tree"], "bin"))
with open(os.path.join(planted["tree"], "bin/zuv"), "w") as f:
    f.write("#!/bin/sh\n")
with open(os.path.join(planted["tree"], "post-install.sh"), "w") as f:
    f.write(planted_script)
os.chmod(os.path.join(planted["tree"], "post-install.sh"), 0o755)
# An empty Makefile of theirs: the desktop entry would start whatever "orvex" is on the path.
planted["makefile"] = os.path.join(work, "theirs-makefile")
os.makedirs(planted["makefile"])
open(os.path.join(planted["makefile"], "Makefile"), "w").close()
os.makedirs(os.path.join(work, "own-makefile"))

cases = [
    # name, what is planted, where root's installer lies, the lines expected
    ("an archive of another user's", "theirs-archive", "apart",
     ['status=1',
      'stderr=Warning: Passed over "/tmp": another user can change "/tmp/orvex.tgz".|Tavrin '
      'Orvex installation files not found in "/tmp/root/bin", and those in "/tmp" were passed '
      'over.|',
      "destination=none", "planted=not run", "exec="]),
    ("a tree of another user's", "theirs-tree", "apart",
     ['status=1',
      'stderr=Warning: Passed over "/tmp": another user can change "/tmp/bin".|Tavrin Orvex '
      'installation files not found in "/tmp/root/bin", and those in "/tmp" were passed over.|',
      "destination=none", "planted=not run", "exec="]),
    ("another user's archive, the installer beside its own", "theirs-archive", "dist",
     ["status=0", "stderr=", "destination=made", "planted=not run",
      "exec=Exec=/tmp/root/dest/bin/orvex -gui"]),
    ("a Makefile of another user's in the working directory", "theirs-makefile", "dist",
     ["status=0", "stderr=", "destination=made", "planted=not run",
      "exec=Exec=/tmp/root/dest/bin/orvex -gui"]),
    # The rule it passes over: a Makefile beyond others' reach keeps the entry as shipped.
    ("a Makefile of root's own in the working directory", "own-makefile", "dist",
     ["status=0", "stderr=", "destination=made", "planted=not run", "exec=Exec=orvex"]),
]
for name, theirs, ours, expected in cases:
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                           scenario, "scenario", work, "orvex-install", theirs, ours],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env, timeout=180)
    same("%s: what root's installation did" % name, expected,
         done.stdout.decode().splitlines() + ([done.stderr.decode()] if done.returncode else []))

shutil.rmtree(work, ignore_errors=True)
finish()
