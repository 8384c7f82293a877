/*
 * Expands a leading tilde to a home directory, then replaces "$NAME" and "${NAME}" with values
 * from the process environment. expandEnvironment runs expandTilde first and sets the home
 * directory it put in aside, so only the rest of the path is scanned. It then makes one
 * left-to-right scan, choosing at each "$" the longest set name that fits. The environment is read
 * afresh from environ on each call that has a "$" to expand.
 */
#include "pathexpansion.h"

#include <QDir>
#include <QVector>

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

extern char **environ;

namespace {

// Letters, digits, underscore and combining marks count as word characters.
bool isWordCharacter(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c.isMark();
}

// A word boundary between position at - 1 and at, as a regular expression's \b sees it.
bool isBoundary(const QString &text, int at)
{
    const bool before = at > 0 && isWordCharacter(text.at(at - 1));
    const bool after = at < text.size() && isWordCharacter(text.at(at));
    return before != after;
}

struct Variable
{
    QString name;
    QString value;
};

QVector<Variable> environmentVariables()
{
    QVector<Variable> variables;
    for (char **entry = environ; entry && *entry; ++entry) {
        const char *text = *entry;
        const char *equals = std::strchr(text, '=');
        // An entry with no "=" or with an empty name is skipped; the name ends at the first "=",
        // so a value may itself contain "=".
        if (!equals || equals == text)
            continue;
        variables.push_back({QString::fromLocal8Bit(text, int(equals - text)),
                             QString::fromLocal8Bit(equals + 1)});
    }
    return variables;
}

} // namespace

bool needsExpansion(const QString &path)
{
    return path.contains(QLatin1Char('%')) || path.contains(QLatin1Char('$')) ||
            path.startsWith(QLatin1Char('~'));
}

QString expandTilde(const QString &path)
{
    if (!path.startsWith(QLatin1Char('~')))
        return path;
    // For "~bob/x", end stops at 4 and the user is "bob"; for "~" or "~/x" it stops at 1 and the
    // caller's own home is used.
    int end = 0;
    while (end < path.size() && path.at(end) != QLatin1Char('/') &&
           path.at(end) != QLatin1Char(' '))
        ++end;
    if (end == 1)
        return QDir::homePath() + path.mid(1);
    const QByteArray user = path.mid(1, end - 1).toLocal8Bit();
    // getpwnam_r: another thread's lookup must not overwrite the entry under us.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may report no size (-1), so 16384 bytes are tried first.
    QByteArray buffer(int(size > 0 ? size : 16384), '\0');
    struct passwd entry
    { };
    struct passwd *found = nullptr;
    // On ERANGE the buffer is doubled and the look-up retried, up to 1 MiB; any other failure ends
    // the loop with found left null.
    while (::getpwnam_r(user.constData(), &entry, buffer.data(), size_t(buffer.size()), &found) ==
                   ERANGE &&
           buffer.size() < (1 << 20))
        buffer.resize(buffer.size() * 2);
    if (!found || !found->pw_dir)
        return path;
    return QString::fromLocal8Bit(found->pw_dir) + path.mid(end);
}

QString expandEnvironment(const QString &path)
{
    QString text = expandTilde(path);
    // A home directory put in for the tilde goes in as it stands, like a variable's value: only
    // the rest of the path is looked at for references.
    QString home;
    // The expansion replaced path[0, end) and kept the tail. For "~/a$X" with home "/h", end is 1,
    // the tail is 4 characters, and the 6-character text splits into home "/h" and text "/a$X".
    if (text != path) {
        int end = 0;
        while (end < path.size() && path.at(end) != QLatin1Char('/') &&
               path.at(end) != QLatin1Char(' '))
            ++end;
        home = text.left(text.size() - (path.size() - end));
        text = text.mid(home.size());
    }
    if (!text.contains(QLatin1Char('$')))
        return home + text;
    const QVector<Variable> variables = environmentVariables();
    QString result = home;
    result.reserve(home.size() + text.size());
    int at = 0;
    while (at < text.size()) {
        const int dollar = text.indexOf(QLatin1Char('$'), at);
        if (dollar < 0) {
            result += text.midRef(at);
            break;
        }
        result += text.midRef(at, dollar - at);
        const int nameStart = dollar + 1;
        // A braced name must be followed directly by "}"; an unbraced one must end at a word
        // boundary, so "$HOMEx" does not match HOME.
        const bool braced = nameStart < text.size() && text.at(nameStart) == QLatin1Char('{');
        const Variable *best = nullptr;
        int bestEnd = 0;
        for (const Variable &variable : variables) {
            if (braced) {
                // For "${HOME}x" at dollar 0, nameStart is 1, close is 6 (the "}"), and scanning
                // resumes at 7.
                const int close = nameStart + 1 + variable.name.size();
                if (close < text.size() && text.at(close) == QLatin1Char('}') &&
                    text.midRef(nameStart + 1, variable.name.size()) == variable.name &&
                    (!best || close + 1 > bestEnd)) {
                    best = &variable;
                    bestEnd = close + 1;
                }
            } else {
                const int end = nameStart + variable.name.size();
                if (end <= text.size() &&
                    text.midRef(nameStart, variable.name.size()) == variable.name &&
                    isBoundary(text, end) && (!best || end > bestEnd)) {
                    best = &variable;
                    bestEnd = end;
                }
            }
        }
        if (best) {
            result += best->value;
            at = bestEnd;
        } else {
            result += QLatin1Char('$');
            at = nameStart;
        }
    }
    return result;
}
