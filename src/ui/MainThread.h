// Hands work from an engine thread to the main thread.
//
// Engine notices (client connects, encoder deaths, statistics results) arrive
// on threads of the engine or of a worker. They never touch widgets or the
// shared lists there: the callback copies its arguments into fn and posts it
// here. fn runs later on receiver's thread (the main thread for every QObject
// of the window), in the order posted; when receiver is gone by then, fn is
// dropped. The posting thread never waits.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <utility>

template <typename F>
void postToMainThread(QObject* receiver, F&& fn)
{
    QMetaObject::invokeMethod(receiver, std::forward<F>(fn), Qt::QueuedConnection);
}
