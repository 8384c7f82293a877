#ifndef DESKTOPINTEGRATION_H
#define DESKTOPINTEGRATION_H

class QString;

// True when a file named "Makefile" lies in one of the directories that source discovery looks
// at (the program's directory, its parent, the working directory, its parent): the installer
// is then running from a development tree, whose desktop entry is registered as it stands. A
// Makefile that another user could change, or remove, counts for nothing.
bool hasMakefile();
// The same for the given program and working directories.
bool hasMakefile(const QString &programDirectory, const QString &workingDirectory);

// True inside a KDE or GNOME session (KDE_FULL_SESSION is "true", or GNOME_DESKTOP_SESSION_ID is
// set and not empty): only there are the launch icons and the menu entry registered.
bool inDesktopSession();

#endif // DESKTOPINTEGRATION_H
