// Keeps Android's language with the desktop's: the user's first preferred
// language (LANGUAGE, else LC_ALL, LC_MESSAGES, LANG) is read again when
// the application's locale changes and whenever the app becomes active, and
// a new one goes to the guest as a "locale" line, unless the settings leave
// the language to Android. One watch for the life of the process.
#pragma once
#include <QObject>
#include <QString>

class LanguageWatch : public QObject {
    Q_OBJECT
  public:
    // Starts the watch (once) with the language of now as the last one sent.
    static LanguageWatch *start();
    // The desktop's first preferred language as a tag of letters, digits
    // and "-" (en-US, zh-Hans-CN); null for none or an odd value.
    static QString language();
    // Reads the language again and sends it when it is new.
    void recheck();
    const QString &last() const { return last_; }

  protected:
    bool eventFilter(QObject *watched, QEvent *e) override;

  private:
    LanguageWatch();
    QString last_;
};
