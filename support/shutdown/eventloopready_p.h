#ifndef EVENTLOOPREADY_P_H
#define EVENTLOOPREADY_P_H

#include <functional>

class QObject;

// Runs call in context's thread as soon as that thread has an event dispatcher: at once when it
// has one, otherwise when the application object is made. An object made before QCoreApplication
// lives in the main thread, which has no dispatcher yet, so a socket notifier or a timer made
// then is never registered (Qt only warns) and nothing it watches ever wakes the loop. Dropped
// when context is destroyed first.
void whenEventDispatcherReady(QObject *context, std::function<void()> call);

#endif // EVENTLOOPREADY_P_H
