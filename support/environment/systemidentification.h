#ifndef SYSTEMIDENTIFICATION_H
#define SYSTEMIDENTIFICATION_H

#include <QProcess>
#include <QString>
#include <QStringList>

// What kind of machine this is: a Cray node or not, which distribution, and which interpreter a
// script names on its first line.

bool isCrayNode();
// The file can be opened and begins with "#!".
bool isScript(const QString &path);
// The interpreter and its arguments from a script's "#!" line (at most 1024 bytes read), or an
// empty list.
QStringList scriptInterpreter(const QString &path);
// Splits a command line as a shell would, roughly: single quotes keep everything, double quotes
// keep everything but backslash escapes, a backslash outside quotes escapes the next character;
// spaces (and line feeds, unless ALLOW_NEWLINE_IN_ARGS) separate. Empty quotes give an empty
// argument.
QStringList splitArguments(const QString &text);
// Runs the command (split as QProcess splits it) to its end; its output cut at the first zero
// byte, trimmed, in lines. Empty when it cannot start, with a warning unless quiet.
QStringList runCommand(const QString &commandLine, QProcess::ProcessChannelMode mode, bool quiet,
                       const QString &inputFile = QString());
// "Debian GNU/Linux 12.7", "Ubuntu 22.04.4 LTS", "FreeBSD 14.0-RELEASE amd64": computed once.
QString operatingSystemDescription();

namespace SystemIdentification {

struct Uname
{
    QString system;
    QString release;
    QString machine;
};

Uname uname();
// The description of a system whose files lie below root ("" for the machine itself), with the
// uname given: what operatingSystemDescription() computes, without keeping it.
QString describe(const QString &root, const Uname &system);

} // namespace SystemIdentification

#endif // SYSTEMIDENTIFICATION_H
