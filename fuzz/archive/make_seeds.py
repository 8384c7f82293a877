#!/usr/bin/env python3
"""Writes seed archives for fuzz-extract into the directory given: every way out of the
destination that the extraction tests know, pointed at the harness's watched directory
("../../watched" from the top of the destination), plus a few ordinary archives.

    fuzz/archive/make_seeds.py /tmp/orvex-corpus
"""
import io
import os
import sys
import tarfile

WATCHED = "../../watched"


def member(name, kind=tarfile.REGTYPE, link="", data=b"", mode=0o644):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    info.mode = mode
    info.mtime = 1500000000
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    if kind in (tarfile.CHRTYPE, tarfile.BLKTYPE):
        info.devmajor, info.devminor = 1, 3
    return info, data


def write(directory, name, members, fmt=tarfile.GNU_FORMAT, compression=""):
    path = os.path.join(directory, name + (".tgz" if compression else ".tar"))
    with tarfile.open(path, "w:" + compression, format=fmt) as archive:
        for info, data in members:
            archive.addfile(info, io.BytesIO(data) if info.size else None)


def main():
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    F, D, L, H = tarfile.REGTYPE, tarfile.DIRTYPE, tarfile.SYMTYPE, tarfile.LNKTYPE
    seeds = {
        "plain": [member("a", D, mode=0o755), member("a/b", data=b"b\n"), member("c", data=b"c\n")],
        "through-link": [member("link", L, WATCHED), member("link/planted", data=b"x\n")],
        "through-second-name": [member("link", L, WATCHED), member("twin", H, "link"),
                                member("twin/planted", data=b"x\n")],
        "through-third-name": [member("link", L, WATCHED), member("twin", H, "./link"),
                               member("third", H, "twin"), member("third/sub/inner", data=b"x\n")],
        "hard-link-to-link": [member("link", L, WATCHED + "/victim"), member("twin", H, "link")],
        "directory-then-link": [member("d", D, mode=0o777), member("d", L, WATCHED),
                                member("e", D, mode=0o700), member("e", L, WATCHED + "/sub")],
        "hard-link-through-link": [member("link", L, WATCHED), member("grab", H, "link/victim")],
        "hard-link-dotdot": [member("grab", H, WATCHED + "/victim")],
        "dotdot-name": [member(WATCHED + "/planted", data=b"x\n")],
        "absolute-name": [member("/tmp/orvex-fuzz-planted", data=b"x\n")],
        "dot-as-link": [member("./", L, WATCHED), member("victim", data=b"x\n")],
        "dot-as-directory": [member(".", D, mode=0o777), member("./", D, mode=0o700),
                             member("ok", data=b"ok\n")],
        "device-nodes": [member("null", tarfile.CHRTYPE, mode=0o666),
                         member("disk", tarfile.BLKTYPE, mode=0o666)],
        "directory-over-link": [member("link", L, WATCHED + "/empty"), member("link", D, mode=0o777),
                                member("link/planted", data=b"x\n")],
        "file-over-link": [member("link", L, WATCHED + "/victim"), member("link", data=b"x\n")],
        "pipe-then-file": [member("fifo", tarfile.FIFOTYPE), member("fifo", data=b"x\n")],
        # The writer of a fresh destination keeps directories open and files in flight: names
        # that come back as something else, and links made where it had a directory.
        "file-directory-file": [member("a", data=b"1\n"), member("a", D, mode=0o755),
                                member("a/b", data=b"2\n"), member("a", data=b"3\n")],
        "directory-then-link-then-file": [member("d/x", data=b"x\n"), member("d/e", D),
                                          member("d", L, WATCHED), member("d/e/planted", data=b"x\n"),
                                          member("d", D, mode=0o555)],
        "file-then-path-through-it": [member("f", data=b"x\n"), member("f/g", data=b"y\n"),
                                      member("f/h", L, WATCHED)],
        "many-small": [member("m%d/n%d" % (i % 5, i), data=b"%d\n" % i) for i in range(300)]
                      + [member("m3", L, WATCHED), member("m3/planted", data=b"x\n"),
                         member("m1", D, mode=0o500)],
        "large-then-link": [member("big", data=b"z" * 1100000), member("big", L, WATCHED + "/victim"),
                            member("big", data=b"small\n")],
    }
    for name, members in seeds.items():
        write(directory, name, members)
    write(directory, "through-second-name-pax", seeds["through-second-name"], tarfile.PAX_FORMAT)
    write(directory, "plain-gzip", seeds["plain"], compression="gz")


if __name__ == "__main__":
    main()
