// Programs written before the headers were offered under orvex/ include them by their bare names:
// both forms reach the same headers.
#include <authsettings.h>
#include <orvex/auth/authsettings.h>
#include <orvex/environment/settings.h>
#include <orvex/runfiles/pidfile.h>
#include <pidfile.h>
#include <settings.h>

bool sameHeaders()
{
    return Settings::pidfileDebug.value() || PidFile::waitBound(0) == 1 ||
            AuthSettings(TlsPsk).mode() == TlsPsk;
}
