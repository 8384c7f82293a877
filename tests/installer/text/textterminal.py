"""The text installer in a pseudo-terminal, as a user runs it: shared by its end-to-end tests."""
import fcntl
import os
import pty
import re
import select
import signal
import struct
import termios
import time


class Terminal:
    """The program in a pseudo-terminal of 100 columns, as its session's controlling terminal,
    so that Ctrl-C typed here reaches it as SIGINT from the terminal driver."""

    def __init__(self, program, arguments, env, cwd, job_control=False, ignored=()):
        """ignored: signals the program is started with ignored, as nohup starts it."""
        self.started = time.monotonic()
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                for number in ignored:
                    signal.signal(number, signal.SIG_IGN)
                os.chdir(cwd)
                if job_control:
                    self._shell()
                os.execve(program, [os.path.basename(program)] + arguments, env)
            finally:
                os._exit(127)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
        self.output = b""
        self.status = None

    @staticmethod
    def _shell():
        """As a shell with job control runs a command: in a process group of its own, in the
        terminal's foreground, with this process (the session's leader) as its parent, so that
        Ctrl-Z can stop it (a stop is not delivered to a group without a parent in its session).
        Says "[pid N]" and "[stopped]" on the terminal, and ends with the program's status."""
        child = os.fork()
        if child == 0:
            os.setpgid(0, 0)
            while os.tcgetpgrp(0) != os.getpgrp():
                time.sleep(0.01)
            return
        try:
            os.setpgid(child, child)
        except OSError:
            pass
        os.tcsetpgrp(0, child)
        os.write(1, b"[pid %d]\r\n" % child)
        while True:
            _, status = os.waitpid(child, os.WUNTRACED)
            if os.WIFSTOPPED(status):
                os.write(1, b"[stopped]\r\n")
                continue
            os._exit(os.waitstatus_to_exitcode(status) & 0xff)

    def read_until(self, pattern, timeout=60, start=0):
        """Reads until the output from start on matches; False on timeout or end."""
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.output[start:]):
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(left):
                return False
        return True

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            return False
        self.output += data
        return bool(data)

    def type(self, text):
        os.write(self.fd, text)

    def finish(self, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self._read(deadline - time.monotonic()):
            pass
        for _ in range(100):
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                break
            time.sleep(0.1)
        else:
            # The program leads a session of its own: everything it started goes with it.
            os.killpg(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            self.status = "hung"
        os.close(self.fd)
        self.elapsed = time.monotonic() - self.started
        return self.status

    def text(self):
        return self.output.decode(errors="replace")


def clean_terminal(output):
    """Every hidden cursor shown again, and the last line ended."""
    return (output.count(b"\x1b[?25l") == output.count(b"\x1b[?25h")
            and output.endswith(b"\r\n"))
