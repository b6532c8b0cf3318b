/*
 * Connects GObject signals without letting a connection keep its owner alive. Each connection owns
 * a heap-allocated weak reference, which GLib's destroy notify deletes, so a callback must lock it
 * through lockData and check for null before using the object.
 */
#pragma once

#include <glib-object.h>

#include <memory>

namespace korvalinth::webrtc {

// Signal user data: a weak reference, released with the connection.
template <class T>
gpointer weakData(const std::shared_ptr<T>& self) {
    return new std::weak_ptr<T>(self);
}
template <class T>
void dropWeakData(gpointer data, GClosure*) {
    delete static_cast<std::weak_ptr<T>*>(data);
}
template <class T>
std::shared_ptr<T> lockData(gpointer data) {
    return static_cast<std::weak_ptr<T>*>(data)->lock();
}
template <class T, class Callback>
void connectWeak(gpointer instance, const char* signal, Callback callback, const std::shared_ptr<T>& self) {
    g_signal_connect_data(instance, signal, G_CALLBACK(callback), weakData(self), dropWeakData<T>, GConnectFlags(0));
}

}  // namespace korvalinth::webrtc
