/*
 * Checks three path helpers. needsExpansion tells whether a path holds a reference or a leading
 * tilde, expandTilde replaces a leading ~ or ~user, and expandEnvironment replaces $NAME and
 * ${NAME} and also a leading tilde. init sets a fixed HOME and test variables through the guard
 * before each test function and cleanup restores them, so the expected texts do not depend on the
 * machine; only the ~root rows read the password database.
 */
#include "environmentguard.h"
#include "pathexpansion.h"

#include <QtTest>

#include <pwd.h>

// Paths with a leading tilde and references to environment variables.
class tst_PathExpansion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void needsExpansionOf_data();
    void needsExpansionOf();
    void tilde_data();
    void tilde();
    void environmentReferences_data();
    void environmentReferences();
    void homeGoesInAsItStands();

private:
    // Shared by init and cleanup; homeGoesInAsItStands changes HOME through it and relies on
    // cleanup to put it back.
    EnvironmentGuard environment;
};

void tst_PathExpansion::init()
{
    environment.set("HOME", "/h");
    // HOMEx must be absent, so that $HOMEx shows the name being read to its end rather than
    // stopping at HOME.
    environment.unset("HOMEx");
    environment.set("ORVEX_T_TOOL", "/opt/tool");
    environment.set("ORVEX_T_BACKSLASH", "C:\\1\\2");
    environment.set("ORVEX_T_DOLLAR", "$HOME/not-again");
    environment.set("ORVEX_T_LONG", "long");
    environment.set("ORVEX_T_LONGER", "longer");
    // Set but empty, to show that a reference to it is removed rather than kept.
    environment.set("ORVEX_T_EMPTY", "");
    // A name holding a dot, reached through the braced form.
    environment.set("ORVEX_T.DOT", "dotted");
}

void tst_PathExpansion::cleanup()
{
    environment.restore();
}

void tst_PathExpansion::needsExpansionOf_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("needed");
    QTest::newRow("plain") << QStringLiteral("/usr/lib") << false;
    QTest::newRow("dollar") << QStringLiteral("/a/$X") << true;
    QTest::newRow("percent") << QStringLiteral("/a/%X%") << true;
    QTest::newRow("leading tilde") << QStringLiteral("~/x") << true;
    // A tilde counts only at the start of the path.
    QTest::newRow("tilde inside") << QStringLiteral("/a/~b") << false;
    QTest::newRow("empty") << QString() << false;
}

void tst_PathExpansion::needsExpansionOf()
{
    QFETCH(QString, path);
    QFETCH(bool, needed);
    QCOMPARE(needsExpansion(path), needed);
}

void tst_PathExpansion::tilde_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expanded");
    const struct passwd *root = ::getpwnam("root");
    // Without a root entry the expected home is empty, so the user rows expect just /x or an empty
    // string.
    const QString rootHome = root ? QString::fromLocal8Bit(root->pw_dir) : QString();
    QTest::newRow("tilde alone") << QStringLiteral("~") << QStringLiteral("/h");
    QTest::newRow("tilde slash") << QStringLiteral("~/x/y") << QStringLiteral("/h/x/y");
    // A tilde followed by a space still becomes the home directory.
    QTest::newRow("tilde space") << QStringLiteral("~ rest") << QStringLiteral("/h rest");
    QTest::newRow("user") << QStringLiteral("~root/x") << rootHome + QStringLiteral("/x");
    QTest::newRow("user alone") << QStringLiteral("~root") << rootHome;
    // An unknown user leaves the path as written.
    QTest::newRow("unknown user") << QStringLiteral("~no-such-user-here/x")
                                  << QStringLiteral("~no-such-user-here/x");
    QTest::newRow("no tilde") << QStringLiteral("/a/~root") << QStringLiteral("/a/~root");
}

void tst_PathExpansion::tilde()
{
    QFETCH(QString, path);
    QFETCH(QString, expanded);
    QCOMPARE(expandTilde(path), expanded);
}

void tst_PathExpansion::environmentReferences_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expanded");
    QTest::newRow("name then slash") << QStringLiteral("$HOME/x") << QStringLiteral("/h/x");
    QTest::newRow("braces") << QStringLiteral("${HOME}x") << QStringLiteral("/hx");
    // HOMEx is looked up whole; being unset, the reference stays as written rather than falling
    // back to HOME.
    QTest::newRow("no boundary, not set") << QStringLiteral("$HOMEx") << QStringLiteral("$HOMEx");
    QTest::newRow("at the end") << QStringLiteral("/a/$ORVEX_T_TOOL")
                                << QStringLiteral("/a//opt/tool");
    QTest::newRow("twice") << QStringLiteral("$HOME:$HOME") << QStringLiteral("/h:/h");
    // Unset references, braced or not, an unclosed brace and a final dollar are all left as
    // written.
    QTest::newRow("not set") << QStringLiteral("$ORVEX_T_UNSET/x")
                             << QStringLiteral("$ORVEX_T_UNSET/x");
    QTest::newRow("braces not set")
            << QStringLiteral("${ORVEX_T_UNSET}") << QStringLiteral("${ORVEX_T_UNSET}");
    QTest::newRow("unclosed brace") << QStringLiteral("${HOME/x") << QStringLiteral("${HOME/x");
    QTest::newRow("lone dollar") << QStringLiteral("a$") << QStringLiteral("a$");
    // The leading tilde is expanded here too; the slash after ~ and the one the value begins with
    // both remain, giving a double slash.
    QTest::newRow("tilde and reference")
            << QStringLiteral("~/$ORVEX_T_TOOL") << QStringLiteral("/h//opt/tool");
    // A value goes in as it stands: a backslash and digit is no back-reference, and a dollar in a
    // value is not expanded again.
    QTest::newRow("backslash digit in value")
            << QStringLiteral("$ORVEX_T_BACKSLASH") << QStringLiteral("C:\\1\\2");
    QTest::newRow("dollar in value")
            << QStringLiteral("$ORVEX_T_DOLLAR/x") << QStringLiteral("$HOME/not-again/x");
    // The name is matched as it stands: a dot in it is a dot, not any character.
    QTest::newRow("dot in the name")
            << QStringLiteral("${ORVEX_T.DOT}") << QStringLiteral("dotted");
    QTest::newRow("dot is not a wildcard")
            << QStringLiteral("${ORVEX_TxDOT}") << QStringLiteral("${ORVEX_TxDOT}");
    // The unbraced name stops at the dot, so ORVEX_T_LONGER is taken whole and not its prefix
    // ORVEX_T_LONG.
    QTest::newRow("longest name") << QStringLiteral("$ORVEX_T_LONGER.")
                                  << QStringLiteral("longer.");
    QTest::newRow("shorter name at a boundary")
            << QStringLiteral("$ORVEX_T_LONG.") << QStringLiteral("long.");
    // An empty value removes the reference: a, then nothing, then /b.
    QTest::newRow("empty value") << QStringLiteral("a$ORVEX_T_EMPTY/b") << QStringLiteral("a/b");
}

void tst_PathExpansion::environmentReferences()
{
    QFETCH(QString, path);
    QFETCH(QString, expanded);
    QCOMPARE(expandEnvironment(path), expanded);
}

// The home directory put in for a tilde is not looked at for references, like a value.
void tst_PathExpansion::homeGoesInAsItStands()
{
    // HOME holds a reference so that it can be seen coming out verbatim, while the reference after
    // it in the path is expanded.
    environment.set("HOME", "/h/$ORVEX_T_TOOL");
    QCOMPARE(expandEnvironment(QStringLiteral("~/x/$ORVEX_T_LONG")),
             QStringLiteral("/h/$ORVEX_T_TOOL/x/long"));
    QCOMPARE(expandEnvironment(QStringLiteral("~")), QStringLiteral("/h/$ORVEX_T_TOOL"));
    QCOMPARE(expandEnvironment(QStringLiteral("~ $ORVEX_T_LONG")),
             QStringLiteral("/h/$ORVEX_T_TOOL long"));
}

QTEST_GUILESS_MAIN(tst_PathExpansion)
#include "tst_pathexpansion.moc"
