#ifndef OBJECTLOOKUP_H
#define OBJECTLOOKUP_H

#include <QObject>

#include <map>
#include <memory>

// Hands out small integer handles for objects and owns what is registered. Handles start at 0
// and are never reused, so a stale handle can never find a newer object.
class ObjectLookup : public QObject
{
    Q_OBJECT

public:
    // A registry without a parent. Not locked: use it from one thread.
    ObjectLookup();
    // Deletes the objects still registered, the newest first (a later one may use an earlier one).
    ~ObjectLookup() override;

    // Registers the object and takes it over: the registry deletes it, so nothing else may (no
    // parent either), and it must not be added twice. Returns its handle, the next number.
    int add(QObject *object);
    // The object of a handle, still the registry's; null for a handle not given or taken back.
    QObject *lookup(int handle) const;
    // Unregisters the object and hands it to the caller, who deletes it; null for an unknown
    // handle. The handle never finds anything again.
    QObject *take(int handle);

private:
    std::map<int, std::unique_ptr<QObject>> objects;
    int nextHandle = 0;
};

#endif // OBJECTLOOKUP_H
