#ifndef PATHEXPANSION_H
#define PATHEXPANSION_H

#include <QString>

// Paths as users write them in settings and on command lines: a leading tilde and references to
// environment variables.

// True when the path contains "%" or "$" or begins with "~". expandEnvironment() leaves "%" forms
// as they are, though.
bool needsExpansion(const QString &path);

// "~" or "~/..." becomes the home directory; "~name/..." the home directory of that user. The
// user part ends at the first "/" or space. An unknown user leaves the path as it is.
QString expandTilde(const QString &path);

// expandTilde, then every "$NAME" (ending at a word boundary) and "${NAME}" whose NAME is in the
// environment becomes its value. In one pass: a value is inserted as it stands and never
// expanded again. References to names that are not set stay as they are; where several set
// names fit after one "$", the longest is taken.
QString expandEnvironment(const QString &path);

#endif // PATHEXPANSION_H
