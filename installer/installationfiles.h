#ifndef INSTALLATIONFILES_H
#define INSTALLATIONFILES_H

#include <QList>
#include <QString>
#include <QStringList>

// The directories that may hold the installation files, in the order they are tried: the
// program's directory, its parent, the working directory, its parent. A directory can appear
// twice (a program in "/"); trying it twice is harmless.
QStringList installationCandidates(const QString &programDirectory,
                                   const QString &workingDirectory);

// A candidate that holds installation files and was passed over, because another user could
// change what the installer would take from it: changeable names that entry.
struct PassedOver
{
    QString candidate;
    QString changeable;
};

// The first candidate that holds the payload archive, "bin/zuv" or "bin/hok", as the path text
// that was tested; a null QString when none does. A candidate is passed over (and appended to
// passedOver, when given) when another user could change the directory, its archive or (without
// one) the tree a copy would take from it, its licence terms or its Makefile: whoever runs the
// installer, root often, would install their files and run their post-install script. The
// program's own directory still comes first.
QString findInstallationFiles(const QString &programDirectory, const QString &workingDirectory,
                              QList<PassedOver> *passedOver = nullptr);

// The same, for the running program and the process's working directory.
QString findInstallationFiles(QList<PassedOver> *passedOver = nullptr);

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
// The same judgement of the path as it is named, links and all, and then as it resolves: for a
// file whose mere presence decides something (a link of another user's could be removed or
// pointed elsewhere, even where its target is beyond their reach). Empty when no other user
// could change it. A link that leads nowhere is judged by where it would lead (whoever could
// change the deepest directory there that exists could make its target); any other path that
// does not resolve is returned itself.
QString namedPathOthersCanChange(const QString &path);

// A symbolic link on a destination's way that openDestination() would not follow: the link as the
// way there shows it, and, when the link itself is the caller's or root's, the directory it lies
// in, which another user can change. Empty when none was met.
struct RefusedLink
{
    QString link;
    QString holder;
};

// Opens the directory that path names, a component at a time through the descriptor of the one
// before, so that what is judged is what is used. A symbolic link on the way is followed only
// when it belongs to the caller or to root and lies in a directory that no other user can change
// (see pathOthersCanChange): anybody else could point it elsewhere at the moment of their
// choosing. Otherwise refused names it. With mode >= 0 the missing components of path (not of a
// link's target) are made as mkdirRecursive() makes them: the last with mode, the others with
// 0777, less the file-creation mask. Returns the directory's descriptor (one only to hold it by,
// where the directory cannot be read), or -1 with errno set: 0 when a link was refused, EEXIST
// where something else than a directory stands (a link that leads nowhere included), ENOENT for a
// missing component when nothing is made.
int openDestination(const QString &path, int mode, RefusedLink *refused);

#endif // INSTALLATIONFILES_H
