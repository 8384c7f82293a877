#include "messages.h"

#include "payloadreader.h"

#include <cstdarg>
#include <cstdio>

void say(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text(length > 0 ? std::size_t(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    // What the message quotes comes from outside (the file's name, TMPDIR, DISPLAY, the
    // archive's names): a control character in it must not reach the terminal as one.
    std::fprintf(stderr, "orvex-setup: %s\n", printableName(text).c_str());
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
