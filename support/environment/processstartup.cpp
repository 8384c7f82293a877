#include "processstartup.h"

#include <csignal>

namespace {
bool sigpipeIgnored = false;
}

int ignoreSigpipe()
{
    if (sigpipeIgnored)
        return 0;
    struct sigaction action
    { };
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGPIPE, &action, nullptr);
    sigpipeIgnored = true;
    return 0;
}
