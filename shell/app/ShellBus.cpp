#include "shell/app/ShellBus.h"

#include "common/notify.h"

namespace {

void add_entry(DBusMessageIter *dict, const char *key, int type, const void *value) {
    const char sig[2] = {(char)type, 0};
    DBusMessageIter entry, var;
    dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, sig, &var);
    dbus_message_iter_append_basic(&var, type, value);
    dbus_message_iter_close_container(&entry, &var);
    dbus_message_iter_close_container(dict, &entry);
}

// The strings of the "packages" entry of a notification's user info.
std::vector<std::string> packages_of(DBusMessageIter *info) {
    std::vector<std::string> out;
    if (dbus_message_iter_get_arg_type(info) != DBUS_TYPE_ARRAY) return out;
    DBusMessageIter dict;
    for (dbus_message_iter_recurse(info, &dict);
         dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
        DBusMessageIter entry, var, list;
        dbus_message_iter_recurse(&dict, &entry);
        const char *key = nullptr;
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
        dbus_message_iter_get_basic(&entry, &key);
        if (std::string(key) != "packages" || !dbus_message_iter_next(&entry) ||
            dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT)
            continue;
        dbus_message_iter_recurse(&entry, &var);
        if (dbus_message_iter_get_arg_type(&var) != DBUS_TYPE_ARRAY) continue;
        for (dbus_message_iter_recurse(&var, &list);
             dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRING; dbus_message_iter_next(&list)) {
            const char *p = nullptr;
            dbus_message_iter_get_basic(&list, &p);
            out.push_back(p);
        }
    }
    return out;
}

} // namespace

ShellBus::~ShellBus() {
    if (c_) {
        dbus_connection_close(c_);
        dbus_connection_unref(c_);
    }
}

bool ShellBus::open() {
    DBusError err;
    dbus_error_init(&err);
    c_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (!c_) {
        dbus_error_free(&err);
        return false;
    }
    dbus_connection_set_exit_on_disconnect(c_, false);
    std::string rule = std::string("type='signal',interface='") + TARVEL_NOTE_INTERFACE + "',member='" +
                       TARVEL_NOTE_MEMBER + "'";
    // Not waited for: the bus applies it before anything sent after it.
    dbus_bus_add_match(c_, rule.c_str(), nullptr);
    dbus_connection_add_filter(c_, filter, this, nullptr);
    return true;
}

int ShellBus::fd() const {
    int fd = -1;
    if (!c_ || !dbus_connection_get_unix_fd(c_, &fd)) return -1;
    return fd;
}

void ShellBus::post(const char *suffix, const std::string &pkg, int pid, const std::string &host) {
    if (!c_) return;
    DBusMessage *m = dbus_message_new_signal(TARVEL_NOTE_PATH, TARVEL_NOTE_INTERFACE, TARVEL_NOTE_MEMBER);
    std::string name = std::string(TARVEL_NOTE_PREFIX) + suffix;
    const char *n = name.c_str(), *object = "", *p = pkg.c_str(), *h = host.c_str();
    dbus_int32_t id = pid;
    DBusMessageIter args, dict;
    dbus_message_iter_init_append(m, &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &n);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &object);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
    add_entry(&dict, "package", DBUS_TYPE_STRING, &p);
    add_entry(&dict, "pid", DBUS_TYPE_INT32, &id);
    add_entry(&dict, "host", DBUS_TYPE_STRING, &h);
    dbus_message_iter_close_container(&args, &dict);
    dbus_connection_send(c_, m, nullptr);
    dbus_connection_flush(c_);
    dbus_message_unref(m);
}

DBusHandlerResult ShellBus::filter(DBusConnection *, DBusMessage *m, void *self) {
    auto *bus = static_cast<ShellBus *>(self);
    if (!dbus_message_is_signal(m, TARVEL_NOTE_INTERFACE, TARVEL_NOTE_MEMBER) ||
        !dbus_message_has_signature(m, TARVEL_NOTE_SIGNATURE))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    DBusMessageIter args;
    dbus_message_iter_init(m, &args);
    const char *name = nullptr;
    dbus_message_iter_get_basic(&args, &name);
    if (std::string(name) == std::string(TARVEL_NOTE_PREFIX) + TARVEL_NOTE_SHELLS_RUNNING && bus->running_) {
        dbus_message_iter_next(&args);
        dbus_message_iter_next(&args);
        bus->running_(packages_of(&args));
    }
    return DBUS_HANDLER_RESULT_HANDLED;
}

void ShellBus::dispatch(const std::function<void(const std::vector<std::string> &)> &running) {
    if (!c_) return;
    running_ = running;
    dbus_connection_read_write(c_, 0);
    while (dbus_connection_dispatch(c_) == DBUS_DISPATCH_DATA_REMAINS) {
    }
}

void ShellBus::tell_user(const std::string &summary, const std::string &body) {
    if (!c_) return;
    DBusMessage *m =
        dbus_message_new_method_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "Notify");
    const char *app = "Tarvel", *icon = "dialog-error", *s = summary.c_str(), *b = body.c_str();
    dbus_uint32_t replaces = 0;
    dbus_int32_t timeout = -1;
    DBusMessageIter args, actions, hints;
    dbus_message_iter_init_append(m, &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &app);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &icon);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &s);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &b);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &actions);
    dbus_message_iter_close_container(&args, &actions);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints);
    dbus_message_iter_close_container(&args, &hints);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &timeout);
    dbus_message_set_no_reply(m, true);
    dbus_connection_send(c_, m, nullptr);
    dbus_connection_flush(c_);
    dbus_message_unref(m);
}
