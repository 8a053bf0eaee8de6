"""Runs a forking server as a child subreaper, so no CPU time escapes the count.

A session process whose parent ended before it is handed to the nearest
subreaper; without one it goes to init, and its CPU time is added to no
process the bench can see. Under this wrapper every descendant is reaped here,
and the wrapper's cutime/cstime hold all of it.

usage: reaper.py program [args...]
"""
import ctypes
import os
import signal
import sys

PR_SET_CHILD_SUBREAPER = 36


def main():
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("reaper: prctl failed")
    pid = os.fork()
    if pid == 0:
        os.execvp(sys.argv[1], sys.argv[1:])
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda s, _f: os.kill(pid, s))
    code = 0
    while True:
        try:
            got, status = os.wait()
        except ChildProcessError:
            break
        except InterruptedError:
            continue
        if got == pid:
            code = os.waitstatus_to_exitcode(status)
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
