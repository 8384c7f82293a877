#ifndef PROCESSSTARTUP_H
#define PROCESSSTARTUP_H

// Switches SIGPIPE off for the whole process, once: a write to a pipe or socket whose reader has
// gone then fails with EPIPE instead of ending the program. Later calls do nothing. Returns 0.
// Not synchronised: call it from the thread that starts the process's streams.
int ignoreSigpipe();

#endif // PROCESSSTARTUP_H
