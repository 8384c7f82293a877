/*
 * Checks how settings are read from environment variables that may sit under four prefixes,
 * through a per-suffix cache that can be invalidated, disabled or suspended. Every test slot
 * shares one EnvironmentGuard: init clears the relevant suffixes under all prefixes and empties
 * the cache, and cleanup restores the environment and re-enables the cache. The data-driven lookup
 * slot sets each row's variables, invalidates the cache, calls the reader chosen by the row's kind
 * and compares the result as text. The remaining slots cover cache generations, disabling, nested
 * suspenders, declared defaults and reads racing invalidation across threads.
 */
#include "buildinfo.h"
#include "environmentguard.h"
#include "environmentsettings.h"
#include "settings.h"

#include <QHash>
#include <QTest>
#include <QThread>

#include <atomic>
#include <vector>

namespace {

// The rows in lookup_data expect precedence in this same order: ZUV, then HOK, BRESKAN, ORVEX.
const char *const allPrefixes[] = {"ZUV_", "HOK_", "BRESKAN_", "ORVEX_"};

// Unsets a suffix under every prefix.
void clearSuffix(EnvironmentGuard &environment, const QByteArray &suffix)
{
    for (const char *prefix : allPrefixes)
        environment.unset(prefix + suffix);
}

// Maps a null string to "<null>" so that an absent variable and one set to an empty value compare
// differently.
QString shown(const QString &text)
{
    return text.isNull() ? QStringLiteral("<null>") : text;
}

} // namespace

class tst_EnvironmentSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void lookup_data();
    void lookup();
    void cachedUntilInvalidated();
    void disabledCacheReadsAfresh();
    void suspenderRestoresPreviousState();
    void declaredDefaults();
    void concurrentLookups();

private:
    // Shared by every slot; tests change variables only through it so that cleanup can restore
    // them.
    EnvironmentGuard environment;
};

void tst_EnvironmentSettings::init()
{
    // Covers every suffix that any slot sets or reads, including those read through Settings, so
    // variables from the host environment cannot change the results.
    for (const char *suffix : {"X", "DEBUG", "DEBUG_SHUTDOWN", "VERSION", "RELEASE_VERSION",
                               "FEATURE_FLAGS", "EVENT_LOOP_WATCHDOG_TIMEOUT"})
        clearSuffix(environment, suffix);
    EnvironmentCache::enable();
    // Invalidating after the variables are cleared keeps values remembered by an earlier test from
    // being served.
    EnvironmentCache::invalidate();
}

void tst_EnvironmentSettings::cleanup()
{
    environment.restore();
    // Re-enabling is needed because suspenderRestoresPreviousState ends with the cache disabled.
    EnvironmentCache::enable();
    EnvironmentCache::invalidate();
}

void tst_EnvironmentSettings::lookup_data()
{
    // kind: text, flag, integer (argument: default), debug, version, release, feature (argument:
    // name). Results are shown as text: "<null>" for a null text, "true"/"false" for booleans.
    QTest::addColumn<QStringList>("variables");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("expected");

    // When the build records no version, the "version built" row expects "<unknown>".
    const QString builtVersion = QString::fromLatin1(buildInfo.version);
    auto row = [](const char *name, QStringList variables, const char *kind, const char *suffix,
                  const char *argument, const QString &expected) {
        QTest::newRow(name) << variables << QString::fromLatin1(kind) << QString::fromLatin1(suffix)
                            << QString::fromLatin1(argument) << expected;
    };
    auto s = [](const char *text) { return QString::fromLatin1(text); };
    // Builds the "NAME=value" entries that lookup splits at the first '='.
    auto l = [](std::initializer_list<const char *> texts) {
        QStringList list;
        for (const char *text : texts)
            list << QString::fromLatin1(text);
        return list;
    };

    row("text absent is null", {}, "text", "X", "", s("<null>"));
    row("text empty is empty", l({"ORVEX_X="}), "text", "X", "", s(""));
    row("text from ORVEX", l({"ORVEX_X=abc"}), "text", "X", "", s("abc"));
    row("ZUV before HOK", l({"HOK_X=hok", "ZUV_X=zuv"}), "text", "X", "", s("zuv"));
    row("HOK before BRESKAN", l({"BRESKAN_X=b", "HOK_X=h", "ORVEX_X=o"}), "text", "X", "", s("h"));
    row("BRESKAN before ORVEX", l({"BRESKAN_X=b", "ORVEX_X=o"}), "text", "X", "", s("b"));
    // An empty value under an earlier prefix still counts as found, so lower prefixes are never
    // consulted: text gives "", the integer falls back to 10 instead of ORVEX's 5, and the flag is
    // true instead of ORVEX's "0".
    row("empty ZUV wins for text", l({"ZUV_X=", "ORVEX_X=5"}), "text", "X", "", s(""));
    row("empty ZUV wins for integer", l({"ZUV_X=", "ORVEX_X=5"}), "integer", "X", "10", s("10"));
    row("empty ZUV wins for flag", l({"ZUV_X=", "ORVEX_X=0"}), "flag", "X", "", s("true"));
    // HOK_X is found before ORVEX_X; its unusable value yields the default 10, not 7.
    row("unusable integer does not fall through", l({"HOK_X=abc", "ORVEX_X=7"}), "integer", "X",
        "10", s("10"));
    row("integer absent", {}, "integer", "X", "10", s("10"));
    row("integer plain", l({"ORVEX_X=42"}), "integer", "X", "10", s("42"));
    row("integer negative", l({"ORVEX_X=-3"}), "integer", "X", "10", s("-3"));
    // Leading blanks are accepted, but any trailing character rejects the whole value.
    row("integer leading blanks", l({"ORVEX_X= 12"}), "integer", "X", "10", s("12"));
    row("integer trailing blank", l({"ORVEX_X=12 "}), "integer", "X", "10", s("10"));
    row("integer sign only", l({"ORVEX_X=+"}), "integer", "X", "10", s("10"));
    row("integer beyond int", l({"ORVEX_X=99999999999"}), "integer", "X", "10", s("10"));
    // strtol parses into a long, which on this platform is wider than int: the edges of int must
    // be checked after parsing, or 2147483648 would wrap to a negative timeout.
    row("integer int max", l({"ORVEX_X=2147483647"}), "integer", "X", "10", s("2147483647"));
    row("integer int max plus one", l({"ORVEX_X=2147483648"}), "integer", "X", "10", s("10"));
    row("integer int min", l({"ORVEX_X=-2147483648"}), "integer", "X", "10", s("-2147483648"));
    row("integer int min minus one", l({"ORVEX_X=-2147483649"}), "integer", "X", "10", s("10"));
    // 4294967295 fits an unsigned int and 9223372036854775807 fits a 64-bit long, but neither fits
    // an int, so both give the default.
    row("integer unsigned int max", l({"ORVEX_X=4294967295"}), "integer", "X", "10", s("10"));
    row("integer long max", l({"ORVEX_X=9223372036854775807"}), "integer", "X", "10", s("10"));
    row("integer beyond long", l({"ORVEX_X=9223372036854775808"}), "integer", "X", "10", s("10"));
    row("integer below long", l({"ORVEX_X=-9223372036854775809"}), "integer", "X", "10", s("10"));
    row("integer long digit string", l({"ORVEX_X=123456789012345678901234567890123456789"}),
        "integer", "X", "10", s("10"));
    row("integer long negative digit string",
        l({"ORVEX_X=-123456789012345678901234567890123456789"}), "integer", "X", "10", s("10"));
    // Range depends on the value, not on the digit count.
    row("integer leading zeros in range", l({"ORVEX_X=000000000000000000000002147483647"}),
        "integer", "X", "10", s("2147483647"));
    row("flag absent", {}, "flag", "X", "", s("false"));
    // Only the listed words, matched without regard to case, and "0" read as false. "false", "n"
    // and "00" are true because the match is on whole words, not on numbers.
    row("flag Disabled", l({"ORVEX_X=Disabled"}), "flag", "X", "", s("false"));
    row("flag OFF", l({"ORVEX_X=OFF"}), "flag", "X", "", s("false"));
    row("flag No", l({"ORVEX_X=No"}), "flag", "X", "", s("false"));
    row("flag disable", l({"ORVEX_X=disable"}), "flag", "X", "", s("false"));
    row("flag 0", l({"ORVEX_X=0"}), "flag", "X", "", s("false"));
    row("flag false is true", l({"ORVEX_X=false"}), "flag", "X", "", s("true"));
    row("flag n is true", l({"ORVEX_X=n"}), "flag", "X", "", s("true"));
    row("flag 00 is true", l({"ORVEX_X=00"}), "flag", "X", "", s("true"));
    row("debug switch off", {}, "debug", "DEBUG_SHUTDOWN", "", s("false"));
    // A debug switch is on whenever its own variable or the general DEBUG variable is present,
    // whatever the value, even "0" or empty.
    row("debug switch by presence", l({"HOK_DEBUG_SHUTDOWN=0"}), "debug", "DEBUG_SHUTDOWN", "",
        s("true"));
    row("general debug by presence", l({"ORVEX_DEBUG=0"}), "debug", "DEBUG_SHUTDOWN", "",
        s("true"));
    row("general debug empty ZUV", l({"ZUV_DEBUG="}), "debug", "DEBUG_SHUTDOWN", "", s("true"));
    row("version built", {}, "version", "", "",
        builtVersion.isEmpty() ? s("<unknown>") : builtVersion);
    row("version set", l({"HOK_VERSION=9.1"}), "version", "", "", s("9.1"));
    // An empty VERSION stays empty and does not fall back to "<unknown>".
    row("version empty", l({"ORVEX_VERSION="}), "version", "", "", s(""));
    // With no RELEASE_VERSION, the release version copies VERSION, even when VERSION is empty.
    row("release follows empty version", l({"ORVEX_VERSION="}), "release", "", "", s(""));
    row("release follows version", l({"ZUV_VERSION=3"}), "release", "", "", s("3"));
    row("release set", l({"ZUV_VERSION=3", "ORVEX_RELEASE_VERSION=3.0.1"}), "release", "", "",
        s("3.0.1"));
    // The list is split at commas without trimming or case folding. An empty name is never
    // enabled, even though "a,,b" holds an empty item.
    row("feature b", l({"ORVEX_FEATURE_FLAGS=a,,b"}), "feature", "", "b", s("true"));
    row("feature empty name", l({"ORVEX_FEATURE_FLAGS=a,,b"}), "feature", "", "", s("false"));
    row("feature untrimmed", l({"ORVEX_FEATURE_FLAGS=a, x"}), "feature", "", "x", s("false"));
    row("feature case", l({"ORVEX_FEATURE_FLAGS=A"}), "feature", "", "a", s("false"));
    row("feature unset", {}, "feature", "", "a", s("false"));
}

void tst_EnvironmentSettings::lookup()
{
    QFETCH(QStringList, variables);
    QFETCH(QString, kind);
    QFETCH(QString, suffix);
    QFETCH(QString, argument);
    QFETCH(QString, expected);

    for (const QString &variable : variables) {
        const int equals = variable.indexOf(QLatin1Char('='));
        // Every row's entry contains '=', so the split always separates a name from its value.
        environment.set(variable.left(equals).toLocal8Bit(),
                        variable.mid(equals + 1).toLocal8Bit());
    }
    // Makes the reader see the variables just set instead of any remembered value.
    EnvironmentCache::invalidate();

    const QByteArray name = suffix.toLatin1();
    auto boolean = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    QString actual;
    if (kind == QLatin1String("text"))
        actual = shown(readTextSetting(name.constData()));
    else if (kind == QLatin1String("flag"))
        actual = boolean(readFlagSetting(name.constData()));
    else if (kind == QLatin1String("integer"))
        actual = QString::number(readIntegerSetting(name.constData(), argument.toInt()));
    else if (kind == QLatin1String("debug"))
        actual = boolean(readDebugSwitch(name.constData()));
    else if (kind == QLatin1String("version"))
        actual = shown(version());
    else if (kind == QLatin1String("release"))
        actual = shown(releaseVersion());
    else if (kind == QLatin1String("feature"))
        actual = boolean(isFeatureEnabled(argument));
    QCOMPARE(actual, expected);
}

// Once a suffix is cached, changing, adding or unsetting its variables has no effect until
// invalidate, which increments the generation by exactly one.
void tst_EnvironmentSettings::cachedUntilInvalidated()
{
    environment.set("ORVEX_X", "first");
    QCOMPARE(readTextSetting("X"), QStringLiteral("first"));
    environment.set("ORVEX_X", "second");
    QCOMPARE(readTextSetting("X"), QStringLiteral("first"));
    // A variable that appears under an earlier prefix is not seen either until invalidation.
    environment.set("ZUV_X", "zuv");
    QCOMPARE(readTextSetting("X"), QStringLiteral("first"));
    const quint32 before = EnvironmentCache::generation();
    EnvironmentCache::invalidate();
    QCOMPARE(EnvironmentCache::generation(), before + 1);
    QCOMPARE(readTextSetting("X"), QStringLiteral("zuv"));
    environment.unset("ZUV_X");
    environment.unset("ORVEX_X");
    QCOMPARE(readTextSetting("X"), QStringLiteral("zuv"));
    EnvironmentCache::invalidate();
    QVERIFY(readTextSetting("X").isNull());
}

// While the cache is disabled, each call reads the environment afresh.
void tst_EnvironmentSettings::disabledCacheReadsAfresh()
{
    environment.set("ORVEX_X", "1");
    QCOMPARE(readIntegerSetting("X", 0), 1);
    EnvironmentCache::disable();
    QVERIFY(!EnvironmentCache::isEnabled());
    environment.set("ORVEX_X", "2");
    QCOMPARE(readIntegerSetting("X", 0), 2);
    EnvironmentCache::enable();
    environment.set("ORVEX_X", "3");
    // The refresh made while disabled is remembered at the current generation.
    QCOMPARE(readIntegerSetting("X", 0), 2);
}

// A suspender turns caching off on construction and restores the state it found on destruction, so
// nesting a suspender inside one that is already off leaves caching off.
void tst_EnvironmentSettings::suspenderRestoresPreviousState()
{
    QVERIFY(EnvironmentCache::isEnabled());
    environment.set("ORVEX_X", "a");
    QCOMPARE(readTextSetting("X"), QStringLiteral("a"));
    {
        EnvironmentCacheSuspender suspender;
        QVERIFY(!EnvironmentCache::isEnabled());
        environment.set("ORVEX_X", "b");
        QCOMPARE(readTextSetting("X"), QStringLiteral("b"));
        {
            EnvironmentCacheSuspender inner;
            QVERIFY(!EnvironmentCache::isEnabled());
        }
        // The inner guard began with caching off and must leave it off.
        QVERIFY(!EnvironmentCache::isEnabled());
    }
    QVERIFY(EnvironmentCache::isEnabled());

    EnvironmentCache::disable();
    {
        EnvironmentCacheSuspender suspender;
        QVERIFY(!EnvironmentCache::isEnabled());
    }
    QVERIFY(!EnvironmentCache::isEnabled());
}

void tst_EnvironmentSettings::declaredDefaults()
{
    // Nothing is set after init, so the declared default of 10 is returned.
    QCOMPARE(Settings::eventLoopWatchdogTimeout.value(), 10);
    QCOMPARE(Settings::deferredShutdownTimeout.defaultValue, 30);
    QVERIFY(!Settings::debugShutdown.value());
    // The variable is found under a lower prefix, and invalidation is needed before the new value
    // is seen.
    environment.set("BRESKAN_EVENT_LOOP_WATCHDOG_TIMEOUT", "25");
    EnvironmentCache::invalidate();
    QCOMPARE(Settings::eventLoopWatchdogTimeout.value(), 25);
}

void tst_EnvironmentSettings::concurrentLookups()
{
    // Readers race a thread that keeps invalidating, so remembered texts are replaced while other
    // threads copy them; every reader must still see one of the values the variable ever had.
    environment.set("ORVEX_X", "stable-value-long-enough-to-be-shared");
    // Set by any reader that sees an unexpected value; it is checked only after all threads have
    // stopped.
    std::atomic<bool> wrong {false};
    std::atomic<bool> stop {false};
    std::vector<std::unique_ptr<QThread>> readers;
    for (int i = 0; i < 4; ++i) {
        // Captures wrong and stop by reference; both outlive the threads because every thread is
        // waited on before the function returns.
        readers.emplace_back(QThread::create([&] {
            for (int n = 0; n < 20000; ++n) {
                // The watchdog suffix was cleared in init, so the integer read must always give
                // its default of 10.
                if (readTextSetting("X") !=
                            QLatin1String("stable-value-long-enough-to-be-shared") ||
                    readIntegerSetting("EVENT_LOOP_WATCHDOG_TIMEOUT", 10) != 10)
                    wrong = true;
            }
        }));
        readers.back()->start();
    }
    std::unique_ptr<QThread> invalidator(QThread::create([&] {
        while (!stop)
            EnvironmentCache::invalidate();
    }));
    invalidator->start();
    for (auto &reader : readers)
        QVERIFY(reader->wait(30000));
    // The invalidator is stopped only after every reader has finished, so invalidation runs for
    // the whole time the reads happen.
    stop = true;
    QVERIFY(invalidator->wait(30000));
    QVERIFY(!wrong);
}

// Builds a main function without a GUI application object. The moc include is needed because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_EnvironmentSettings)
#include "tst_environmentsettings.moc"
