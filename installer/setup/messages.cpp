#include "messages.h"

#include <cstdarg>
#include <cstdio>

void say(const char *format, ...)
{
    std::fputs("orvex-setup: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
}

void damaged(const std::string &name, const char *what)
{
    say("\"%s\" is damaged: %s. Nothing was unpacked; download it again.", name.c_str(), what);
}

// A file that arrived whole (its checksums hold) but holds an archive that cannot be unpacked:
// downloading it again would not help.
void madeWrong(const std::string &name, const char *what)
{
    say("\"%s\" cannot be unpacked: %s. Its checksums hold, so it was made this way; nothing was "
        "unpacked.",
        name.c_str(), what);
}
