#ifndef SYSTEMIDENTIFICATION_H
#define SYSTEMIDENTIFICATION_H

#include <QProcess>
#include <QString>
#include <QStringList>

// What kind of machine this is: a Cray node or not, which distribution, and which interpreter a
// script names on its first line.

// True when any of /etc/cray/nid, /proc/cray_xt/nid, /sys/cray or /etc/opt/cray exists.
bool isCrayNode();
// The file can be opened and begins with "#!".
bool isScript(const QString &path);
// The interpreter and its arguments from a script's "#!" line (at most 1024 bytes read), or an
// empty list.
QStringList scriptInterpreter(const QString &path);
// Splits a command line roughly as a shell would: single quotes keep everything; in double quotes
// a backslash takes the next character as it is; outside quotes a backslash is dropped and the
// next character keeps its meaning. Spaces (and line feeds, unless ALLOW_NEWLINE_IN_ARGS)
// separate. Empty quotes give an empty argument; an unclosed quote runs to the end.
QStringList splitArguments(const QString &text);
// Runs the command (split as QProcess splits it) to its end; its output cut at the first zero
// byte, trimmed, in lines. Empty when it cannot start, with a warning unless quiet.
// Blocks without a time limit; the exit status is not looked at; no output gives one empty line.
// Standard output only, unless mode merges the channels; inputFile, if given, is standard input.
QStringList runCommand(const QString &commandLine, QProcess::ProcessChannelMode mode, bool quiet,
                       const QString &inputFile = QString());
// "Debian GNU/Linux 12.7", "Ubuntu 22.04.4 LTS", "FreeBSD 14.0-RELEASE amd64": computed once.
// The first call may run lsb_release and wait for it.
QString operatingSystemDescription();

namespace SystemIdentification {

// The sysname, release and machine fields of uname(2).
struct Uname
{
    QString system;
    QString release;
    QString machine;
};

// This machine's; all fields empty when uname(2) fails.
Uname uname();
// The description of a system whose files lie below root ("" for the machine itself), with the
// uname given: what operatingSystemDescription() computes, without keeping it.
QString describe(const QString &root, const Uname &system);

} // namespace SystemIdentification

#endif // SYSTEMIDENTIFICATION_H
