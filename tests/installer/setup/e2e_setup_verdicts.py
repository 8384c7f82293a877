#!/usr/bin/env python3
"""One table of archives, each behind the stub with its checksums right, run through --check,
--list, --extract and the installation: the four must agree, refusing the same archives with the
same sentence and writing nothing, since --check and --list mean "this file would unpack". The
checks of --check and --list are made on the names in memory; the unpacking makes them on the
disk.

Usage: e2e_setup_verdicts.py --run FILE --stub STUB --pack ORVEX_PACK --distribution DIR --version V
"""
import os
import sys
import tarfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from tapcheck import finish, same  # noqa: E402
from setupfixtures import (base_env, cleanup, craft, fresh, member, read_report,  # noqa: E402
                           report, run, script)

DIR, LINK, HARD = tarfile.DIRTYPE, tarfile.SYMTYPE, tarfile.LNKTYPE


def chain(count):
    """count links, each to the next, the last to a file."""
    links = [member("l%02d" % i, LINK, target="l%02d" % (i + 1)) for i in range(1, count)]
    return links + [member("l%02d" % count, LINK, target="f"), member("f", contents=b"end")]


def padded_chain(count, last):
    """count links, each through the next and then through 1 KiB of names that do not exist; the
    last through last."""
    links = []
    for i in range(count):
        head = "c%d/" % (i + 1) if i + 1 < count else last
        links.append(member("c%d" % i, LINK, target=head + "z/" * ((1022 - len(head)) // 2)))
    return links


installer = member("orvex-install", mode=0o755, contents=script)
outside = 'the symbolic link "%s" leads outside the directory it is unpacked in'
cases = [
    # The checks of the names as they come, made by the reader for all four alike.
    ("an absolute link target", [member("l", LINK, target="/etc")], outside % "l"),
    ("an upward link target", [member("d", DIR), member("d/l", LINK, target="../../x")],
     outside % "d/l"),
    ("a ../ directory", [member("../d", DIR)],
     'an entry\'s name "../d/" leads outside the directory it is unpacked in'),
    ("a name through ..", [member("a/../../b", contents=b"x")],
     'an entry\'s name "a/../../b" leads outside the directory it is unpacked in'),
    ("an absolute hard link target", [member("h", HARD, target="/etc/passwd")],
     'the hard link "h" leads outside the directory it is unpacked in'),
    # The checks of the tree, made on the disk by the unpacking and in memory by the others.
    ("a chain of links leading out",
     [member("d", DIR), member("d/l", LINK, target=".."), member("m", LINK, target="d/l/.."),
      member("n", LINK, target="m/planted")], outside % "m"),
    ("a name twice", [member("x", contents=b"1"), member("x", contents=b"2")],
     '"x" appears twice in the archive'),
    ("a link, then a file of the same name", [member("l", LINK, target="x"), member("l")],
     '"l" appears twice in the archive'),
    ("a directory over a file", [member("f", contents=b"x"), member("f", DIR)],
     '"f" appears twice in the archive'),
    ("a directory over a link", [member("l", LINK, target="d"), member("l", DIR)],
     '"l" appears twice in the archive'),
    ("a file over a directory", [member("d", DIR), member("d", contents=b"x")],
     '"d" appears twice in the archive'),
    ("a link, then a file under it", [member("d", DIR), member("l", LINK, target="d"),
                                      member("l/f", contents=b"x")],
     '"l" is not a directory'),
    ("a file, then a file under it", [member("f"), member("f/g")], '"f" is not a directory'),
    ("a hard link before its target", [member("h", HARD, target="f"), member("f")],
     'the hard link "h" names no file before it'),
    ("a hard link to a directory", [member("d", DIR), member("h", HARD, target="d")],
     'the hard link "h" names no file before it'),
    ("a hard link to a symbolic link", [member("f"), member("l", LINK, target="f"),
                                        member("h", HARD, target="l")],
     'the hard link "h" names no file before it'),
    ("a hard link through a symbolic link",
     [member("d", DIR), member("d/f"), member("l", LINK, target="d"),
      member("h", HARD, target="l/f")], 'the hard link "h" names no file before it'),
    ("a hard link through a missing directory", [member("h", HARD, target="nowhere/f")],
     'the hard link "h" names no file before it'),
    ("a hard link over a file", [member("f"), member("g"), member("g", HARD, target="f")],
     '"g" appears twice in the archive'),
    ("a link to itself", [member("l", LINK, target="l")],
     'the symbolic link "l" goes through more links than the system follows'),
    ("a chain of 41 links", chain(41),
     'the symbolic link "l01" goes through more links than the system follows'),
    ("39 links through 1 KiB of names each, the last through a link that leads up",
     [member("d", DIR), member("d/up", LINK, target="..")] + padded_chain(39, "d/up/../"),
     outside % "c0"),
    # What unpacks.
    ("40 links, each through the next and 1 KiB of names", padded_chain(40, ""), None),
    ("a chain of 40 links", chain(40), None),
    ("links through each other that stay inside",
     [member("a", LINK, target="b/c"), member("b", DIR), member("b/c", LINK, target="../d"),
      member("d", contents=b"x")], None),
    ("a link that leads nowhere yet", [member("l", LINK, target="nowhere/at/all")], None),
    ("a directory named after a file below it", [member("d/f"), member("d", DIR)], None),
    ("a directory named twice", [member("d", DIR), member("d", DIR)], None),
    ("a hard link after its target", [member("d/f", contents=b"x"), member("h", HARD,
                                                                             target="d/f")], None),
]

for description, members, reason in cases:
    path = craft("case", [installer] + members)
    verdicts = {}
    status, out, err = run(path, ["--check"])
    verdicts["--check"] = (status, err)
    status, out, err = run(path, ["--list"])
    verdicts["--list"] = (status, err, out if status else "")
    target = os.path.join(fresh("extract"), "orvex")
    status, out, err = run(path, ["--extract", target])
    verdicts["--extract"] = (status, err, os.path.exists(target) if status else True)
    temporary = fresh("tmp")
    if os.path.exists(report):
        os.remove(report)
    status, out, err = run(path, ["status", "0"], env=dict(base_env, TMPDIR=temporary,
                                                           REPORT=report))
    verdicts["installing"] = (status, err, os.listdir(temporary), bool(read_report()))
    if reason is None:
        expected = {"--check": (0, ""), "--list": (0, "", ""), "--extract": (0, "", True),
                    "installing": (0, "", [], True)}
    else:
        said = ('orvex-setup: "%s" cannot be unpacked: %s. Its checksums hold, so it was made '
                "this way; nothing was unpacked.\n" % (path, reason))
        expected = {"--check": (1, said), "--list": (1, said, ""), "--extract": (1, said, False),
                    "installing": (1, said, [], False)}
    same("%s: --check, --list, --extract and the installation agree (%s)"
         % (description, "refused, nothing written" if reason else "unpacked"), expected, verdicts)

cleanup()
finish()
