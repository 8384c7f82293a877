#ifndef SETTINGS_H
#define SETTINGS_H

#include "environmentsettings.h"

// Every tunable and debug switch of the support library, declared here and nowhere else, so that
// one file lists them all. Each exists under the four prefixes ZUV_, HOK_, BRESKAN_ and ORVEX_.
namespace Settings {

// value(): readTextSetting(suffix), null when none of the four variables is set.
struct TextSetting
{
    const char *suffix;
    QString value() const { return readTextSetting(suffix); }
};

// value(): readFlagSetting(suffix), on for any value but no, off, disable, disabled or 0.
struct FlagSetting
{
    const char *suffix;
    bool value() const { return readFlagSetting(suffix); }
};

// value(): readIntegerSetting(suffix, defaultValue), the default for any value that is no int.
struct IntegerSetting
{
    const char *suffix;
    int defaultValue;
    int value() const { return readIntegerSetting(suffix, defaultValue); }
};

// value(): readDebugSwitch(suffix), on when the variable is set at all, or DEBUG is.
struct DebugSwitch
{
    const char *suffix;
    bool value() const { return readDebugSwitch(suffix); }
};

// splitArguments() keeps line feeds inside arguments instead of separating at them.
inline constexpr FlagSetting allowNewlineInArgs {"ALLOW_NEWLINE_IN_ARGS"};
// The authentication mode AuthSettings takes from the environment: off, cram, cram-port or
// tls-psk (any case); anything else gives a warning and the default mode.
inline constexpr TextSetting authMode {"AUTH_MODE"};
// InstallationDirectories::temporaryBase() (/tmp unless set), read once per process.
inline constexpr TextSetting bgTmpdir {"BG_TMPDIR"};
// DEBUG itself is the general switch every debug switch falls back on: readDebugSwitch("DEBUG").
inline constexpr DebugSwitch debug {"DEBUG"};
// Debug messages of every step of the challenge-response handshake.
inline constexpr FlagSetting debugCram {"DEBUG_CRAM"};
// sc_kill() logs every signal it sends; "ignore{N}" in the value makes it skip signal N and
// pretend success.
inline constexpr TextSetting debugScKill {"DEBUG_SC_KILL"};
// Debug messages of the shutdown group and the process killer.
inline constexpr DebugSwitch debugShutdown {"DEBUG_SHUTDOWN"};
// Debug messages of the TLS pre-shared-key handshake; they show the session cookie, the key.
inline constexpr FlagSetting debugTlsPsk {"DEBUG_TLS_PSK"};
// Seconds a shutdown in deferred signal handling has after the signal before the process is ended
// by that signal (at least 1); read when a QShutdownGroup is made.
inline constexpr IntegerSetting deferredShutdownTimeout {"DEFERRED_SHUTDOWN_TIMEOUT", 30};
// Seconds an event loop may stay busy before EventLoopWatchdog ends the process; 0 or less: off.
inline constexpr IntegerSetting eventLoopWatchdogTimeout {"EVENT_LOOP_WATCHDOG_TIMEOUT", 10};
// Comma-separated names of the features isFeatureEnabled() reports as on.
inline constexpr TextSetting featureFlags {"FEATURE_FLAGS"};
// Seconds a connection may stay silent during its authentication handshake, and the longest a
// handshake may take in all, however its peer keeps talking.
inline constexpr IntegerSetting handshakeTimeout {"HANDSHAKE_TIMEOUT", 30};
inline constexpr IntegerSetting handshakeTotalTimeout {"HANDSHAKE_TOTAL_TIMEOUT", 300};
// hostNamesFor() and localHostNames() list addresses before names.
inline constexpr FlagSetting forceIpHostname {"FORCE_IP_HOSTNAME"};
// ensureStackLimit() leaves the stack limit alone.
inline constexpr FlagSetting ignoreStackLimit {"IGNORE_STACK_LIMIT"};
// The address (or name) that stands for this host, in place of 127.0.0.1 or ::1.
inline constexpr TextSetting localhost {"LOCALHOST"};
// ::1 rather than 127.0.0.1 stands for this host when LOCALHOST is not set.
inline constexpr FlagSetting localhostIpv6 {"LOCALHOST_IPV6"};
// The directory log files go to (DebugLog::logFilePath()); unset: the installation's logs-l33t.
inline constexpr TextSetting logs {"LOGS"};
// The largest message a stream's reader accepts, in bytes: a peer that never ends its message
// must not take all the memory there is.
inline constexpr IntegerSetting maxMessageSize {"MAX_MESSAGE_SIZE", 256 * 1024 * 1024};
// Comma-separated names of the interfaces address selection looks at; unset or empty: all.
inline constexpr TextSetting networkInterfaces {"NETWORK_INTERFACES"};
// Communications logs truncate an existing file instead of appending to it.
inline constexpr FlagSetting overwriteLog {"OVERWRITE_LOG"};
// PidFile logs its decisions at debug level (read when a PidFile is made).
inline constexpr DebugSwitch pidfileDebug {"PIDFILE_DEBUG"};
// The text of releaseVersion(); unset: version().
inline constexpr TextSetting releaseVersion {"RELEASE_VERSION"};
// routableAddresses() logs the interfaces of each pass and each candidate's best prefix.
inline constexpr DebugSwitch routabilityDebug {"ROUTABILITY_DEBUG"};
// The name of the user's private directory in the temporary directory
// (DirectoryAllocator::userTempName()); anything but a single path component is refused.
inline constexpr TextSetting userTempName {"USER_TEMP_NAME"};
// The text of version(); unset: the version recorded at build time.
inline constexpr TextSetting version {"VERSION"};

} // namespace Settings

#endif // SETTINGS_H
