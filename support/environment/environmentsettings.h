#ifndef ENVIRONMENTSETTINGS_H
#define ENVIRONMENTSETTINGS_H

#include <QString>

// Typed lookups of a setting named by its suffix. The variable that counts is the first of
// ZUV_<suffix>, HOK_<suffix>, BRESKAN_<suffix> that is present (an empty value is present), else
// ORVEX_<suffix>; an unusable value takes the default and never falls through to a later prefix.
// Every lookup is safe to call from any thread.
//
// The value as text: null when none of the four is set, empty when the one that counts is empty.
QString readTextSetting(const char *suffix);
// On when set to anything but no, off, disable, disabled or 0 (in any case): an empty value, and
// "false" too, turn the flag on. Off when unset.
bool readFlagSetting(const char *suffix);
// A decimal int (leading blanks and a sign allowed); defaultValue when unset, when characters
// follow the number, or when it does not fit an int.
int readIntegerSetting(const char *suffix, int defaultValue);
// On when the variable is set under any of the four prefixes, whatever its value ("0" and "off"
// too), or when DEBUG is.
bool readDebugSwitch(const char *suffix);

// The suite's version: the setting VERSION when set (even empty), else the version recorded at
// build time, else "<unknown>".
QString version();
// The setting RELEASE_VERSION when set (even empty), else version().
QString releaseVersion();
// Whether name is one of the comma-separated items of FEATURE_FLAGS. Compared exactly: case and
// blanks around an item count ("a, b" does not enable "b").
bool isFeatureEnabled(const QString &name);

// Results are remembered per variable and stamped with the cache's generation; a component that
// changes its own environment calls invalidate() so that the next lookups read it again.
class EnvironmentCache
{
public:
    // Makes the next lookup of every setting, in every thread, read the environment again.
    static void invalidate();
    // While the cache is disabled (for the whole process, not one thread) every lookup reads the
    // environment afresh. Enabled at start.
    static void disable();
    static void enable();
    static bool isEnabled();
    // Counts the invalidate() calls since the process started.
    static quint32 generation();
};

// Keeps the cache disabled, for every thread, while it lives. At its end the cache is enabled
// again if it was enabled when the suspender was made; otherwise it is left as it is.
class EnvironmentCacheSuspender
{
public:
    EnvironmentCacheSuspender();
    ~EnvironmentCacheSuspender();
    EnvironmentCacheSuspender(const EnvironmentCacheSuspender &) = delete;
    EnvironmentCacheSuspender &operator=(const EnvironmentCacheSuspender &) = delete;

private:
    bool wasEnabled;
};

#endif // ENVIRONMENTSETTINGS_H
