#ifndef INSTALLATIONFILES_H
#define INSTALLATIONFILES_H

#include <QString>
#include <QStringList>

// The directories that may hold the installation files, in the order they are tried: the
// program's directory, its parent, the working directory, its parent. A directory can appear
// twice (a program in "/"); trying it twice is harmless.
QStringList installationCandidates(const QString &programDirectory,
                                   const QString &workingDirectory);

// The first candidate that holds the payload archive, "bin/zuv" or "bin/hok", as the path text
// that was tested; a null QString when none does.
QString findInstallationFiles(const QString &programDirectory, const QString &workingDirectory);

// The same, for the running program and the process's working directory.
QString findInstallationFiles();

// The licence terms shipped in "license_terms" beside the installation files: the agreement,
// a blank line, then the supplementary terms, as the user reads them before installing.
enum class LicenceTerms { Missing, Unreadable, Read };
// The two files, in the order they are shown.
QStringList licenceTermFiles(const QString &source);
// Missing when either file is not there; Unreadable (text empty) when either cannot be read or
// is no regular file of a sensible size (a pipe, a device, gigabytes).
LicenceTerms readLicenceTerms(const QString &source, QString *text);

// Whether the text can name a destination: not empty, and without whitespace anywhere (the
// suite's scripts and the cluster's launchers split paths on it).
bool acceptableDestination(const QString &text);
// The destination the text means, as a shell would read it: "~" and "~/..." in the home
// directory, a relative path below the working directory, cleaned of "." and "..".
QString absoluteDestination(const QString &text);

// Programs of an installation are run by path after the copy. Where another user could rename or
// replace a directory on that path (one they own, or one writable by group or others without
// the sticky bit), they could swap the installation for a tree of their own in between, and
// have its "post-install.sh" run with the installer's rights. The first such directory of the
// path as the system resolves it, from "/" down, to the path itself; an empty QString when there
// is none; path itself when it does not resolve. *resolved is the path with every link resolved
// (empty when it does not resolve): the name to run programs by, since a link on the way could
// be changed even where its target cannot.
QString directoryOthersCanChange(const QString &path, QString *resolved);

#endif // INSTALLATIONFILES_H
