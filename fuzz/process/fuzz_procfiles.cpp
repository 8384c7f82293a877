// Arbitrary text as /proc would show it for a process whose name and command line its owner
// chose: the field lookups, the numbers, the start time and the resident pages never read past
// the text, and agree with a plain reading of it.

#include "procfiles.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The number as a decimal of digits only that fits an int, or -1.
long long reference(const QByteArray &text)
{
    if (text.isEmpty())
        return -1;
    for (const char c : text)
        if (c < '0' || c > '9')
            return -1;
    errno = 0;
    const long long value = std::strtoll(text.constData(), nullptr, 10);
    return errno == ERANGE || value > INT_MAX ? -1 : value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // A copy of exactly the input's size: AddressSanitizer catches any read past it.
    char *text = static_cast<char *>(std::malloc(size ? size : 1));
    std::memcpy(text, data, size);
    const int length = int(size);
    for (const char *key : {"Pid:", "PPid:", "State:", "Uid:", "Name:", "P"}) {
        const QByteArray value = ProcFiles::field(text, length, key);
        if (value.isNull())
            continue;
        if (value.contains('\n'))
            std::abort();
        if (ProcFiles::number(value) != reference(value))
            std::abort();
    }
    ProcFiles::startTime(text, length);
    if (ProcFiles::residentPages(text, length) < -1)
        std::abort();
    std::free(text);
    return 0;
}
