"""What the tests of the portable distribution share: the system they run in (a cached Debian
system entered by tools/insystem.sh, whose directory ORVEX_SYSTEM_ROOT names), commands run inside
it with a plain environment as a new user's login would have, the payload as GNU tar unpacks it,
trees compared whole, and ldd's verdict on every ELF file.

Everything a test writes goes inside the system, onto the overlay's scratch layer, which goes
with the namespaces when the test ends, however it ends."""
import hashlib
import os
import re
import stat
import struct
import subprocess

root = os.environ.get("ORVEX_SYSTEM_ROOT", "")
if not root or not os.path.isdir(root):
    raise SystemExit("run through tools/insystem.sh SYSTEM, which sets ORVEX_SYSTEM_ROOT")

# What a system with a display brings itself, and the distribution therefore does not carry:
# X's own libraries, GL and the fonts' libraries. Nothing else may be missing anywhere.
DISPLAY_LIBRARIES = {
    "libX11.so.6", "libX11-xcb.so.1", "libxcb.so.1", "libXau.so.6", "libXdmcp.so.6",
    "libSM.so.6", "libICE.so.6", "libxkbcommon.so.0", "libGL.so.1", "libGLX.so.0",
    "libGLdispatch.so.0", "libfontconfig.so.1", "libfreetype.so.6",
}

BASE_ENV = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/root", "LOGNAME": "root",
            "USER": "root"}


def cached_system_changes():
    """What changed in the cached system below the overlay since it was made (its stamp): it
    must stay as made, for the next test and the next run."""
    cached = os.environ.get("ORVEX_SYSTEM_CACHED", "")
    stamp = os.path.join(cached, ".orvex-root")
    if not os.path.isfile(stamp):
        return ["no cached system at %r" % cached]
    changed = subprocess.run(["find", cached, "-newer", stamp, "-printf", "%P\\n"],
                             stdout=subprocess.PIPE, check=True).stdout.decode().split()
    return sorted(changed)


def path(inside):
    """The path outside of a path inside the system."""
    return os.path.join(root, inside.lstrip("/"))


def command(arguments, env=None, user=None):
    """The command line that runs arguments inside the system with exactly env (BASE_ENV when
    None), as root or as user ("user:group", names of the system's own files)."""
    prefix = ["chroot"]
    if user is not None:
        prefix.append("--userspec=" + user)
    environment = dict(BASE_ENV if env is None else env)
    return prefix + [root, "/usr/bin/env", "-i"] + \
        ["%s=%s" % item for item in sorted(environment.items())] + list(arguments)


def run(arguments, env=None, user=None, timeout=120, stdin=subprocess.DEVNULL):
    """Runs inside the system; (status, standard output, standard error) as text. A command
    that outlives timeout is killed with its group and reported as status "hung"."""
    process = subprocess.Popen(command(arguments, env, user), stdin=stdin,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, 9)
        out, err = process.communicate()
        return "hung", out.decode(errors="replace"), err.decode(errors="replace")
    return process.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def copy_in(source, inside, mode=0o755):
    """Copies a file from outside into the system."""
    target = path(inside)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(source, "rb") as f, open(target, "wb") as g:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            g.write(block)
    os.chmod(target, mode)
    return inside


def unpack_payload(distribution, inside="/tmp/payload"):
    """The payload archive of the distribution, as GNU tar unpacks it; returns the directory
    outside."""
    target = path(inside)
    os.makedirs(target)
    subprocess.run(["tar", "-xzf", os.path.join(distribution, "orvex.tgz"), "-C", target],
                   check=True)
    return target


def tree(directory):
    """Every entry below directory: its type, mode, size and contents (a link's target)."""
    entries = {}
    for base, directories, files in os.walk(directory):
        for name in directories + files:
            full = os.path.join(base, name)
            relative = os.path.relpath(full, directory)
            info = os.lstat(full)
            mode = stat.S_IMODE(info.st_mode)
            if stat.S_ISLNK(info.st_mode):
                entries[relative] = ("link", mode, os.readlink(full))
            elif stat.S_ISDIR(info.st_mode):
                entries[relative] = ("directory", mode)
            elif stat.S_ISREG(info.st_mode):
                with open(full, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                entries[relative] = ("file", mode, info.st_size, digest)
            else:
                entries[relative] = ("other", info.st_mode)
    return entries


def desktop_entry(payload, destination, version):
    """The payload's desktop entry as an installation into destination (inside the system)
    rewrites it: the program's path in Exec and TryExec, the version after the names."""
    lines = []
    with open(os.path.join(payload, "icons/tavrin-orvex.desktop"), "rb") as f:
        for line in f.read().decode().splitlines():
            key = line.split("=", 1)[0]
            if key in ("Name", "GenericName"):
                line += " " + version
            elif key == "Exec":
                line = "Exec=%s/bin/orvex -gui" % destination
            elif key == "TryExec":
                line = "TryExec=%s/bin/orvex" % destination
            lines.append(line + "\n")
    return "".join(lines).encode()


def installed_as_payload(payload, destination, version):
    """The differences between the installation in destination (inside the system) and the
    payload it came from, beyond the ones an installation makes on purpose: the empty
    ".installed" marker, the desktop entry naming the installed program, and the file-type
    description and post-install script, which are consumed by their steps and removed."""
    installed = path(destination)
    if not os.path.isdir(installed):
        return ["nothing is installed in %s" % destination]
    expected = tree(payload)
    for consumed in ("post-install.sh", "hok-mime.xml"):
        expected.pop(consumed, None)
    expected[".installed"] = ("file", 0o644, 0, hashlib.sha256(b"").hexdigest())
    entry = desktop_entry(payload, destination, version)
    kind, mode = expected["icons/tavrin-orvex.desktop"][:2]
    expected["icons/tavrin-orvex.desktop"] = (kind, mode, len(entry),
                                              hashlib.sha256(entry).hexdigest())
    actual = tree(installed)
    return sorted(
        "%s: expected %r, installed %r" % (name, expected.get(name), actual.get(name))
        for name in set(expected) | set(actual) if expected.get(name) != actual.get(name))


def elf_files(directory):
    """The ELF files below a directory outside, as paths inside the system."""
    found = []
    for base, _, files in os.walk(directory):
        for name in files:
            full = os.path.join(base, name)
            if os.path.islink(full) or not os.path.isfile(full):
                continue
            with open(full, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    found.append("/" + os.path.relpath(full, root))
    return sorted(found)


def with_runpath(source, target):
    """Copies an ELF file with its DT_RPATH entry turned into DT_RUNPATH (same run path), which
    the loader searches after LD_LIBRARY_PATH instead of before it: what the program would be
    had it been linked with the linker's default. Returns how many entries it turned."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "not a 64-bit LSB ELF file"
    program_headers, = struct.unpack_from("<Q", data, 0x20)
    entry_size, count = struct.unpack_from("<HH", data, 0x36)
    changed = 0
    for index in range(count):
        header = program_headers + index * entry_size
        kind, = struct.unpack_from("<I", data, header)
        if kind != 2:  # PT_DYNAMIC
            continue
        offset, = struct.unpack_from("<Q", data, header + 8)
        size, = struct.unpack_from("<Q", data, header + 32)
        for entry in range(offset, offset + size, 16):
            tag, = struct.unpack_from("<q", data, entry)
            if tag == 15:  # DT_RPATH
                struct.pack_into("<q", data, entry, 29)  # DT_RUNPATH
                changed += 1
    with open(target, "wb") as f:
        f.write(data)
    os.chmod(target, 0o755)
    return changed


def missing_libraries(inside):
    """What the system's own ldd says a file inside it lacks: (the names not found, ldd's
    whole answer)."""
    status, out, err = run(["ldd", inside])
    missing = set(re.findall(r"^\s*(\S+) => not found", out, re.MULTILINE))
    return missing, "status %s\n%s%s" % (status, out, err)
