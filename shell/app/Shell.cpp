#include "shell/app/Shell.h"

#include "common/apps/DistributedNotes.h"
#include "common/apps/workspace.h"
#include "common/notify.h"
#include "common/prefs/prefs.h"
#include "common/prefs/prefs_keys.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QMessageBox>

#include <unistd.h>

#include <cstdio>
#include <ctime>

using namespace PrefKey;

namespace {

// The display app's bundle identifier, which also names its defaults domain.
const QString kMainApp = QString(TARVEL_NOTE_PREFIX) + ".app";

// A modal alert; without a screen nobody could answer it, so it is written
// to standard error instead.
void alert(const char *message, const char *informative) {
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        fprintf(stderr, "tarvel_shell: %s %s\n", message, informative);
        return;
    }
    QMessageBox box(QMessageBox::Critical, message, message, QMessageBox::Ok);
    box.setInformativeText(informative);
    box.exec();
}

double since_1970() {
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

} // namespace

double shell_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

Shell::Shell(const QString &pkg, const QString &host, bool attach)
    : pkg_(pkg), host_(host), attach_(attach) {}

void Shell::start() {
    since_ = shell_now();
    connect(DistributedNotes::instance(), &DistributedNotes::posted, this,
            [this](const QString &name, const QString &, const QVariantMap &info) {
                if (name == QString(TARVEL_NOTE_PREFIX) + TARVEL_NOTE_SHELLS_RUNNING) running(info);
            });
    post(TARVEL_NOTE_SHELL_HELLO);
    if (!attach_) openApp();
    connect(&timer_, &QTimer::timeout, this, &Shell::tick);
    timer_.start(1000);
}

void Shell::reopen() {
    openApp();
}

void Shell::quit() {
    if (!quietly_) post(TARVEL_NOTE_SHELL_CLOSE);
    QCoreApplication::exit(0);
}

void Shell::quitQuietly() {
    quietly_ = true;
    quit();
}

void Shell::post(const char *kind) {
    QVariantMap info{
        {"package", pkg_}, {"pid", (int)getpid()}, {"host", hostMismatch_ ? QString("") : host_}};
    DistributedNotes::instance()->post(QString(TARVEL_NOTE_PREFIX) + kind, info);
}

bool Shell::tarvelRuns() {
    QString want = host_.isEmpty() ? QString() : standardized_path(host_);
    bool other = false;
    for (const RunningApp &a : running_apps(kMainApp)) {
        if (want.isEmpty() || standardized_path(a.bundle) == want) {
            hostMismatch_ = false;
            return true;
        }
        other = true;
    }
    if (other && !qEnvironmentVariableIsSet("TARVEL_DATA")) {
        hostMismatch_ = true;
        return true;
    }
    return false;
}

QString Shell::tarvelLocation() const {
    // Nothing here keeps a register of installed applications: the bundle
    // that made this shell is the one known place.
    if (!host_.isEmpty() && QFileInfo::exists(host_)) return host_;
    return QString();
}

void Shell::openApp() {
    lastAsked_ = shell_now();
    if (tarvelRuns()) {
        post(TARVEL_NOTE_SHELL_OPEN);
        return;
    }
    D().update(TarvelOpenOnLaunch, [this](const QJsonValue &old) {
        QJsonArray list;
        if (old.isArray()) {
            for (const QJsonValue &v : old.toArray())
                if (v.toString() != pkg_) list.append(v);
        } else if (old.isString() && !old.toString().isEmpty() && old.toString() != pkg_) {
            list.append(old);
        }
        list.append(pkg_);
        return QJsonValue(list);
    });
    D().set(TarvelOpenOnLaunchAt, since_1970());
    post(TARVEL_NOTE_SHELL_OPEN);

    if (started_ != 0 && shell_now() - started_ < 60) return;
    double by_shell = D().stored(TarvelStartedByShellAt).toDouble();
    double now = since_1970();
    if (by_shell > 0 && now - by_shell >= 0 && now - by_shell <= 30) {
        // Another shell has just started the display app.
        started_ = shell_now();
        return;
    }
    D().set(TarvelStartedByShellAt, now);
    QString where = tarvelLocation();
    if (where.isEmpty()) {
        alert("找不到 Tarvel", "这个应用要通过 Tarvel 打开。请重新安装 Tarvel。");
        quit();
        return;
    }
    started_ = shell_now();
    QString error;
    if (!open_bundle(where, {}, &error))
        fprintf(stderr, "tarvel_shell: Tarvel not started: %s\n", error.toLocal8Bit().constData());
}

void Shell::running(const QVariantMap &info) {
    if (info.value("packages").toStringList().contains(pkg_)) {
        seen_ = true;
        lastSeen_ = shell_now();
    }
}

void Shell::tick() {
    double now = shell_now();
    double ref = seen_ ? lastSeen_ : since_;
    double limit = seen_ ? 2.5 : 1200;
    bool over = now - ref > limit;
    if (seen_ || tarvelRuns()) {
        if (over) {
            quitQuietly();
            return;
        }
    } else if (attach_) {
        if (now - since_ > 15 || over) {
            quitQuietly();
            return;
        }
    } else if (started_ == 0) {
        openApp();
        return;
    } else if (now - started_ > 60 || over) {
        quitQuietly();
        return;
    }
    if (!seen_ && !attach_ && now - lastAsked_ >= 2) {
        lastAsked_ = now;
        post(TARVEL_NOTE_SHELL_OPEN);
    }
}
