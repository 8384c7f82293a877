#ifndef DIRECTORYALLOCATOR_P_H
#define DIRECTORYALLOCATOR_P_H

#include <QString>

#include <functional>

// Called while a private directory is made whose name is there already: just before what is at
// the name is looked at, and just after (with the path). Lets tests change what another user has
// at the name at those moments. Empty otherwise.
extern std::function<void(const QString &)> beforeLookingAtPrivateName;
extern std::function<void(const QString &)> afterLookingAtPrivateName;

#endif // DIRECTORYALLOCATOR_P_H
