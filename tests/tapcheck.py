"""The checks of the end-to-end scripts, one line each as "ok - ..." or "not ok - ...", with the
last lines of a failure's detail indented below it; finish() prints the count and ends the script
with status 1 when anything failed."""
import sys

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
