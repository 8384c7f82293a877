#!/usr/bin/env python3
"""What the portable distribution carries, read from its files with binutils (no system needed):

- no ELF file of the distribution (programs, carried libraries, plugins, the suite's programs in
  the payload) needs a C library symbol newer than GLIBC_2.31, Debian 11's;
- every symbol version an ELF file needs from a carried library (GLIBCXX, CXXABI, GCC, Qt_5,
  ...) is one that carried library defines, so the carried libstdc++ serves every C++ symbol;
- every library an ELF file of the distribution needs is carried in lib/, or is the C library's
  or the display's own, and nothing of those is carried;
- run paths: DT_RPATH (searched before LD_LIBRARY_PATH), never DT_RUNPATH: $ORIGIN/lib for the
  programs, $ORIGIN/../lib for the plugins, $ORIGIN for the carried libraries;
- only the plugins the programs load: the xcb platform and the compose input context;
- the stub of the .run file is static;
- every carried library and plugin is listed in third-party/LIBRARIES with the Debian package it
  came from, that package's terms are in third-party/<package>/copyright, and the terms are the
  ones judged below, which allow us to redistribute the file beside our programs. A package not
  judged here fails: read its terms before carrying it. The full texts of the common licences
  the terms refer to (/usr/share/common-licenses/ on Debian) are carried too.

Usage: libraries.py --run FILE --distribution DIR
"""
import argparse
import atexit
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, ".."))
from tapcheck import check, finish, same  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--run", required=True)
parser.add_argument("--distribution", required=True)
options = parser.parse_args()
distribution = os.path.abspath(options.distribution)

C_LIBRARY = {"ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2",
             "librt.so.1", "libresolv.so.2", "libutil.so.1", "libanl.so.1"}
DISPLAY_LIBRARIES = {
    "libX11.so.6", "libX11-xcb.so.1", "libxcb.so.1", "libXau.so.6", "libXdmcp.so.6",
    "libSM.so.6", "libICE.so.6", "libxkbcommon.so.0", "libGL.so.1", "libGLX.so.0",
    "libGLdispatch.so.0", "libfontconfig.so.1", "libfreetype.so.6",
}
NEWEST_C_LIBRARY = (2, 31)
PLUGINS = {"platforms/libqxcb.so", "platforminputcontexts/libcomposeplatforminputcontextplugin.so"}

# The terms of each package we carry from, as read: the licence that governs the library, and a
# passage of its copyright file that states it.
_MIT = ("MIT/X11 (Expat)", r"Permission is hereby granted, free of charge")
_BSD = ("BSD", r"Redistribution and use in source and binary forms")
_QT = ("LGPL-3 or GPL-2+", r"License: LGPL-3 or GPL-2\+")
_GCC = ("GPL-3+ with the GCC Runtime Library Exception 3.1", r"GCC RUNTIME LIBRARY EXCEPTION")
TERMS = {
    "libqt5core5a": _QT, "libqt5gui5": _QT, "libqt5widgets5": _QT, "libqt5dbus5": _QT,
    "libstdc++6": _GCC, "libgcc-s1": _GCC,
    "libicu67": ("ICU (MIT-style)", r"ICU License.*Permission is hereby granted"),
    "libarchive13": ("BSD-2-clause", r"Redistribution and use in source and binary forms"),
    "libharfbuzz0b": ("MIT (HarfBuzz's \"Old MIT\")",
                      r"Permission is hereby granted, without written agreement and without "
                      r"license or royalty fees, to use, copy, modify, and distribute"),
    "libdeflate0": _MIT, "libmd4c0": _MIT, "libxml2": _MIT,
    "libxkbcommon-x11-0": _MIT,
    "zlib1g": ("Zlib", r"provided 'as-is'"),
    "libacl1": ("LGPL-2+ (the library)", r"GNU Lesser General Public License"),
    "libbz2-1.0": _BSD, "libdouble-conversion3": _BSD, "liblz4-1": _BSD, "libpcre3": _BSD,
    "libpcre2-16-0": _BSD, "libzstd1": ("BSD-3-clause or GPL-2", _BSD[1]),
    "libdbus-1-3": ("AFL-2.1 or GPL-2+", r"GPL-2\+ or AFL-2\.1"),
    "libgcrypt20": ("LGPL-2.1+", r"GNU Lesser General Public License"),
    "libglib2.0-0": ("LGPL-2.1+", r"GNU Lesser General Public License"),
    "libgpg-error0": ("LGPL-2.1+", r"License: LGPL-2\.1\+"),
    "libgraphite2-3": ("LGPL-2.1+ or MPL-1.1 or GPL-2+", r"LGPL-2\.1\+ or MPL-1\.1"),
    "liblzma5": ("public domain", r"liblzma is in the public domain"),
    "libnettle8": ("LGPL-3+ or GPL-2+", r"LGPL-3\+ or GPL-2\+"),
    "libpng16-16": ("libpng", r"License: libpng"),
    "libsystemd0": ("LGPL-2.1+", r"License: LGPL-2\.1\+"),
    "libxrender1": ("MIT/X11 (HPND)", r"Permission to use, copy, modify, distribute"),
}
for package in ("libxcb-icccm4", "libxcb-image0", "libxcb-keysyms1", "libxcb-randr0",
                "libxcb-render-util0", "libxcb-render0", "libxcb-shape0", "libxcb-shm0",
                "libxcb-sync1", "libxcb-util1", "libxcb-xfixes0", "libxcb-xinerama0",
                "libxcb-xinput0", "libxcb-xkb1"):
    TERMS[package] = _MIT


def output(arguments):
    return subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          check=True).stdout.decode(errors="replace")


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def version_key(text):
    return tuple(int(part) for part in text.split("."))


# The distribution's ELF files, and the payload's, unpacked beside this test's other files.
scratch = tempfile.mkdtemp(prefix="orvex-portable-libraries-")
atexit.register(shutil.rmtree, scratch, True)
files = []
for base, _, names in os.walk(distribution):
    files += [os.path.join(base, name) for name in names
              if not os.path.islink(os.path.join(base, name)) and is_elf(os.path.join(base, name))]
with tarfile.open(os.path.join(distribution, "orvex.tgz")) as payload:
    for member in payload.getmembers():
        if member.isfile():
            data = payload.extractfile(member).read()
            if data[:4] == b"\x7fELF":
                target = os.path.join(scratch, "payload-" + member.name.replace("/", "_"))
                with open(target, "wb") as f:
                    f.write(data)
                files.append(target)
files.sort()
carried = {name: os.path.join(distribution, "lib", name)
           for name in os.listdir(os.path.join(distribution, "lib"))}
check("the distribution has its programs, carried libraries and the suite's programs",
      os.path.join(distribution, "orvex-install") in files and "libQt5Core.so.5" in carried
      and any("payload-" in path for path in files), files)


def name_of(path):
    return os.path.relpath(path, distribution) if path.startswith(distribution) \
        else os.path.basename(path)


# Versions defined by each carried library.
defined = {}
for name, path in carried.items():
    text = output(["objdump", "-p", path])
    block = text.split("Version definitions:", 1)[1].split("\n\n", 1)[0] \
        if "Version definitions:" in text else ""
    defined[name] = set(re.findall(r"^\d+\s+0x\w+\s+0x\w+\s+(\S+)$", block, re.MULTILINE))
check("the carried libstdc++ defines its versions", "GLIBCXX_3.4.28" in defined["libstdc++.so.6"],
      sorted(defined["libstdc++.so.6"])[-5:])

for path in files:
    name = name_of(path)
    dynamic_symbols = output(["objdump", "-T", path])
    newest = max((version_key(v) for v in re.findall(r"\bGLIBC_(\d+(?:\.\d+)+)\b", dynamic_symbols)),
                 default=(0,))
    check("objdump -T %s: no C library symbol newer than GLIBC_2.31 (newest %s)"
          % (name, ".".join(map(str, newest))), newest <= NEWEST_C_LIBRARY)
    text = output(["objdump", "-p", path])
    references = text.split("Version References:", 1)[1] if "Version References:" in text else ""
    unmet = []
    for library, block in re.findall(r"required from (\S+):\n((?:\s+0x.*\n?)*)", references):
        versions = re.findall(r"\s0x\w+\s0x\w+\s\d+\s(\S+)", block)
        if library in carried:
            unmet += ["%s from %s" % (v, library) for v in versions if v not in defined[library]]
        elif library not in C_LIBRARY | DISPLAY_LIBRARIES:
            unmet += ["%s from %s, which is not carried" % (v, library) for v in versions]
    same("objdump -p %s: every version it needs from a carried library is defined there" % name,
         [], unmet)
    needed = set(re.findall(r"^\s+NEEDED\s+(\S+)$", text, re.MULTILINE))
    same("%s: every library it needs is carried or the system's own" % name, set(),
         needed - set(carried) - C_LIBRARY - DISPLAY_LIBRARIES)
    if "payload-" in path:
        continue
    paths = re.findall(r"^\s+(RPATH|RUNPATH)\s+(\S+)$", text, re.MULTILINE)
    relative = os.path.relpath(path, distribution)
    expected = "$ORIGIN/lib" if "/" not in relative else \
        "$ORIGIN" if relative.startswith("lib/") else "$ORIGIN/../lib"
    same("%s: its run path is DT_RPATH %s, and it has no DT_RUNPATH" % (name, expected),
         [("RPATH", expected)], paths)

same("nothing of the C library or the display is carried", set(),
     set(carried) & (C_LIBRARY | DISPLAY_LIBRARIES))
plugins = {os.path.relpath(path, distribution) for path in files
           if os.path.relpath(path, distribution).count("/") == 1
           and not os.path.relpath(path, distribution).startswith("lib/")}
same("the plugins are the xcb platform and the compose input context, nothing else", PLUGINS,
     plugins)

headers = output(["readelf", "-l", "-d", options.run])
check("the .run file's stub is static (no interpreter, no dynamic section)",
      "INTERP" not in headers and "There is no dynamic section" in headers, headers[:2000])

# The licence terms.
manifest = {}
with open(os.path.join(distribution, "third-party", "LIBRARIES")) as f:
    for line in f:
        if line.strip() and not line.startswith("#"):
            file, package, version = line.split()
            check("third-party/LIBRARIES names %s once" % file, file not in manifest)
            manifest[file] = (package, version)
same("third-party/LIBRARIES lists exactly the carried libraries and plugins",
     sorted(["lib/" + name for name in carried] + sorted(PLUGINS)), sorted(manifest))
for file, (package, version) in sorted(manifest.items()):
    copyright_file = os.path.join(distribution, "third-party", package, "copyright")
    if not os.path.isfile(copyright_file):
        check("%s: the terms of %s are in third-party/%s/copyright" % (file, package, package),
              False)
        continue
    with open(copyright_file, encoding="utf-8", errors="replace") as f:
        terms = " ".join(f.read().split())
    judged = TERMS.get(package)
    check("%s (%s %s): its terms are judged to allow redistribution" % (file, package, version),
          judged is not None, "no judgement of %s's terms; read them first" % package)
    if judged:
        check("... its copyright file states them (%s)" % judged[0],
              re.search(judged[1], terms) is not None, terms[:600])

# Debian's terms refer to the full texts of common licences by their place on a Debian system;
# every one referred to is carried, for nodes of other systems.
named = set()
for package in {package for package, _ in manifest.values()}:
    copyright_file = os.path.join(distribution, "third-party", package, "copyright")
    if os.path.isfile(copyright_file):
        with open(copyright_file, encoding="utf-8", errors="replace") as f:
            named |= {name.rstrip(".,") for name in
                      re.findall(r"/usr/share/common-licenses/([A-Za-z0-9._+-]+)", f.read())}
check("the terms refer to the full texts of common licences (GPL, LGPL, ...)",
      {"LGPL-2.1", "LGPL-3", "GPL-2", "GPL-3"} <= named, sorted(named))
for name in sorted(named):
    text = os.path.join(distribution, "third-party", "common-licenses", name)
    check("third-party/common-licenses/%s, which the terms refer to, is carried" % name,
          os.path.isfile(text) and os.path.getsize(text) > 1000)

finish()
