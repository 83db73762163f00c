// Keeps Android's language with the desktop's. The desktop keeps it in the
// system's locale service (org.freedesktop.locale1 on the system bus, what
// localectl sets); without that service the user's environment (LANGUAGE,
// else LC_ALL, LC_MESSAGES, LANG) holds it. It is read again whenever the
// service tells of a change, when the application's locale changes and
// whenever the app becomes active, and a new one goes to the guest as a
// "locale" line, unless the settings leave the language to Android. Start-up
// makes one watch for the run.
#pragma once
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class GuestSender;

class LanguageWatch : public QObject {
    Q_OBJECT
  public:
    // Starts the watch with the language of now as the last one sent,
    // sending through sender, which outlives the watch.
    explicit LanguageWatch(GuestSender &sender, QObject *parent = nullptr);
    // The first preferred language of locale settings ("LANG=de_DE.UTF-8",
    // "LANGUAGE=fr:en" ...) as a tag of letters, digits and "-" (en-US,
    // zh-Hans-CN); null for none or an odd value.
    static QString tagOf(const QStringList &settings);
    // The desktop's language now.
    static QString language();
    // Reads the language again and sends it when it is new.
    void recheck();
    const QString &last() const { return last_; }

  protected:
    bool eventFilter(QObject *watched, QEvent *e) override;

  private slots:
    void serviceChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);

  private:
    void take(const QString &tag);
    GuestSender &sender_;
    QString last_;
};
