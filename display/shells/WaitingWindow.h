// The controller of one waiting window: the window shown for an app asked
// for before Android is up, in the place where the app's own window will
// appear, until that window comes, the user closes it, or it fails.
#pragma once
#include "display/shells/WaitingView.h"

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QRectF>
#include <QString>

class WaitingWindow : public QObject {
    Q_OBJECT
  public:
    // content: the window's content rectangle, Mac coordinates.
    WaitingWindow(const QString &pkg, const QString &label, const QPixmap &icon, const QRectF &content,
                  double since);
    ~WaitingWindow() override;

    const QString &pkg() const { return pkg_; }
    double since() const { return since_; }
    bool failed() const { return failed_; }
    // Makes the window key and brings it to the front.
    void bringForward();
    // Shows the window without making it key.
    void showBehind();
    // Shows the failure text once; the window no longer waits.
    void fail(const QString &text);
    // The content rectangle while the window is visible, else empty.
    QRectF visibleContent() const;
    // Closes the window without telling anyone (its app's window took over).
    void dismiss();
    // Closes the window as its close button would.
    void close();
    WaitingView *view() const { return view_; }

  signals:
    // The window is closing, not dismissed: the request is withdrawn.
    void closed(WaitingWindow *w);

  private:
    QString pkg_;
    double since_;
    bool failed_ = false, dismissed_ = false;
    QPointer<WaitingView> view_;
};
