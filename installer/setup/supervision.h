#ifndef SUPERVISION_H
#define SUPERVISION_H

#include <csignal>
#include <string>
#include <vector>

// The signal that asked us to stop (SIGINT, SIGTERM, SIGHUP or SIGQUIT), 0 while none came.
extern volatile sig_atomic_t caughtSignal;

// Catches the interrupts, which end the unpacking and are later passed on to the installer, and
// ignores SIGPIPE and SIGXFSZ while we run. A signal ignored when we started stays ignored.
void takeSignals();

// Notes the modes of the controlling terminal, if there is one, so that they can be set back
// after an installer had to be killed (with its pager, which had switched echo and line editing
// off).
void saveTerminalModes();

// Raises the soft limit of open files as far as the hard one allows: a deep tree is walked with
// a descriptor a level, when it is written and when it is removed. The installer gets the limit
// we were given back.
void raiseFileLimit();

// Ends the way the signal would have ended us, once everything is cleaned up.
[[noreturn]] void endBySignal(int signalNumber);

// Starts the installer with the arguments, waits for it, and returns its exit status. A signal
// sent to us alone is passed on; an installer that has not ended ten seconds after it is
// followed by SIGKILL. A signal from the terminal reached the installer by itself, which is
// left to answer it (a pager still open, a question to finish) for as long as it takes.
int runInstaller(const std::string &program, const std::vector<char *> &arguments);

// Whether DISPLAY names an X server that answers. A stale DISPLAY (an ssh session without
// forwarding, a desktop that has gone) would only make the wizard fail: the text installer is
// the one that works then. Local displays are tried at their socket, and TCP displays on this
// machine (ssh's forwarding, localhost:10) at their port; a display on another host is taken
// at its word, since looking its name up would need the resolver this program does without.
bool displayThere();

#endif // SUPERVISION_H
