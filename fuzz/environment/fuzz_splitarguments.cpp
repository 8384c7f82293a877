// Arbitrary text as a script's "#!" line or a command line: splitting never reads past it, and
// never makes more text than it was given (quotes, backslashes and separators are dropped,
// nothing is added).

#include "systemidentification.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const QStringList arguments = splitArguments(text);
    int total = 0;
    for (const QString &argument : arguments) {
        if (argument.isNull())
            std::abort();
        total += argument.size();
    }
    if (total > text.size() || arguments.size() > text.size())
        std::abort();
    return 0;
}
