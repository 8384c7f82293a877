#ifndef MESSAGES_H
#define MESSAGES_H

#include <string>

// One line on standard error, after the program's name: everything orvex-setup tells its user
// goes there, so that standard output holds only what was asked for (a listing, the check).
// Control characters in the line are shown as '?' (printableName).
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A file damaged on the way (download it again), and one whose checksums hold but whose archive
// cannot be unpacked (made that way). what: the reason, without a final full stop.
void damaged(const std::string &name, const char *what);
void madeWrong(const std::string &name, const char *what);

#endif // MESSAGES_H
