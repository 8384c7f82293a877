"""The checks of the end-to-end scripts, one line each as "ok - ..." or "not ok - ...", with the
last lines of a failure's detail indented below it; finish() prints the count and ends the script
with status 1 when anything failed.

Every end-to-end script imports this first. As root outside the tests' namespaces (a script run
by hand rather than by ctest), the import runs the script again inside them, through
isolated.sh: what an installation registers system-wide as root must not reach the machine."""
import os
import sys


def _run_isolated():
    if os.geteuid() != 0 or os.environ.get("ORVEX_ISOLATED"):
        return
    launcher = os.path.join(os.path.dirname(os.path.abspath(__file__)), "isolated.sh")
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(launcher, [launcher, sys.executable] + sys.argv)


_run_isolated()

failures = 0


def check(description, condition, detail=""):
    global failures
    if condition:
        print("ok - " + description)
    else:
        failures += 1
        print("not ok - " + description)
        if detail:
            for line in str(detail).splitlines()[-40:]:
                print("    " + line)
    sys.stdout.flush()


def same(description, expected, actual):
    check(description, expected == actual, "expected: %r\nactual:   %r" % (expected, actual))


def finish():
    print("%d failure(s)" % failures)
    sys.exit(1 if failures else 0)
