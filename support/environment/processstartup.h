#ifndef PROCESSSTARTUP_H
#define PROCESSSTARTUP_H

#include <QString>

// What a program of the suite does first thing in main(): a usable stack for itself, a known
// SIGPIPE disposition, and the machine's name.

// Gives the process a stack of 16 MiB when the soft limit is below 8 MiB or above 64 MiB (and not
// unlimited), by raising the soft limit and restarting the program with execv
// (ORVEX_OLD_STACK_LIMIT carries the user's limit across). The restarted process puts a larger
// limit back for the programs it starts; a smaller one it keeps at 16 MiB, since its own first
// thread can grow only as far as the limit of the moment. Does nothing under
// IGNORE_STACK_LIMIT. May not return. Call it before any thread is started.
void ensureStackLimit(int argc, char **argv);

// Switches SIGPIPE off for the whole process, once: a write to a pipe or socket whose reader has
// gone then fails with EPIPE instead of ending the program. Later calls do nothing. Returns 0.
// Safe to call from several threads.
int ignoreSigpipe();

// The machine field of uname (x86_64, aarch64, ...), read once.
QString machineName();

#endif // PROCESSSTARTUP_H
