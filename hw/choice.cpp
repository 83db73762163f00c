// The user's device choices (the environment, then the shared preferences)
// and the notifications that say a choice changed, on the session bus. A
// thread of its own reads the bus and hands each notification to the main
// queue; posting works from any thread.
#include "hw/hw.h"

#include "common/notify.h"
#include "common/prefs/PrefsStore.h"

#include <dbus/dbus.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct observer {
    std::string name;
    hw_task fn;
};

std::once_flag g_once;
// One connection is read by the bus thread, the other posts: a post never
// waits behind that thread's read.
DBusConnection *g_bus, *g_post; // null without a session bus
std::mutex g_lock;              // guards g_observers
std::mutex g_post_lock;
std::vector<observer> g_observers;

DBusHandlerResult on_message(DBusConnection *, DBusMessage *m, void *) {
    if (!dbus_message_is_signal(m, TARVEL_NOTE_INTERFACE, TARVEL_NOTE_MEMBER))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char *name = nullptr, *object = nullptr;
    if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &object, DBUS_TYPE_INVALID))
        return DBUS_HANDLER_RESULT_HANDLED;
    std::lock_guard<std::mutex> l(g_lock);
    for (auto &o : g_observers)
        if (o.name == name) loop_async(o.fn);
    return DBUS_HANDLER_RESULT_HANDLED;
}

void *bus_thread(void *) {
    while (dbus_connection_read_write_dispatch(g_bus, -1)) {
    }
    return nullptr;
}

void bus_open() {
    dbus_threads_init_default();
    DBusError err;
    dbus_error_init(&err);
    g_bus = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (!g_bus) {
        hw_log("notifications: no session bus (%s): device choices are read at each use only\n",
               err.message ? err.message : "?");
        dbus_error_free(&err);
        return;
    }
    dbus_connection_set_exit_on_disconnect(g_bus, false);
    g_post = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    dbus_error_free(&err);
    if (g_post) dbus_connection_set_exit_on_disconnect(g_post, false);
    std::string rule = std::string("type='signal',interface='") + TARVEL_NOTE_INTERFACE + "',member='" +
                       TARVEL_NOTE_MEMBER + "'";
    dbus_bus_add_match(g_bus, rule.c_str(), &err);
    dbus_error_free(&err);
    dbus_connection_add_filter(g_bus, on_message, nullptr, nullptr);
    pthread_t t;
    if (pthread_create(&t, nullptr, bus_thread, nullptr) == 0) pthread_detach(t);
}

} // namespace

std::string hw_choice(const char *env, const char *key) {
    if (const char *v = getenv(env)) return v;
    // The display app's domain, opened as a suite; its cache is not shared
    // between threads, so one reads it at a time.
    static std::mutex lock;
    static PrefsStore *store;
    std::lock_guard<std::mutex> l(lock);
    if (!store) store = new PrefsStore(TARVEL_PREFS_DOMAIN);
    QJsonValue v = store->stored(key);
    return v.isString() ? v.toString().toStdString() : "";
}

void note_observe(const char *suffix, hw_task fn) {
    std::call_once(g_once, bus_open);
    std::lock_guard<std::mutex> l(g_lock);
    g_observers.push_back(observer{std::string(TARVEL_NOTE_PREFIX) + suffix, std::move(fn)});
}

void note_post(const char *suffix, const std::string &object) {
    std::call_once(g_once, bus_open);
    if (!g_post) return;
    DBusMessage *m = dbus_message_new_signal(TARVEL_NOTE_PATH, TARVEL_NOTE_INTERFACE, TARVEL_NOTE_MEMBER);
    if (!m) return;
    std::string name = std::string(TARVEL_NOTE_PREFIX) + suffix;
    const char *n = name.c_str(), *o = object.c_str();
    DBusMessageIter it, dict;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &n);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &o);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    dbus_message_iter_close_container(&it, &dict);
    std::lock_guard<std::mutex> l(g_post_lock);
    dbus_connection_send(g_post, m, nullptr);
    dbus_connection_flush(g_post);
    dbus_message_unref(m);
}
