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

// Programs of an installation are run by path after the copy, with the installer's rights (often
// root's). Where another user could change what the path leads to (a directory on the way that
// they own or may write to, which lets them rename or replace what is below it, or the file
// itself), they could have their own program run. Checked from "/" down to the path itself:
// owned by someone other than root and the caller, or writable by others (a directory: unless
// sticky), by a group with other members, or by another user or such a group through an access
// control list. Returns the first such entry, an empty QString when there is none, or path itself
// when it does not resolve. *resolved is the path with every link resolved (empty when it does
// not resolve): the name to run programs by, since a link on the way could be changed even where
// its target cannot.
QString pathOthersCanChange(const QString &path, QString *resolved);

#endif // INSTALLATIONFILES_H
