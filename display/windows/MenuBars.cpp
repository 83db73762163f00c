#include "display/windows/MenuBars.h"

#include <QApplication>
#include <QMenuBar>
#include <QProxyStyle>

namespace {

// The property of a bar that holds its height.
constexpr char kHeight[] = "tarvelBarHeight";

// The bars take no keyboard focus of their own: Alt (the Mac's Option)
// is the guest's to hold, not a way into the menus.
class BarStyle : public QProxyStyle {
  public:
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *ret) const override {
        if (hint == SH_MenuBar_AltKeyNavigation) return 0;
        return QProxyStyle::styleHint(hint, option, widget, ret);
    }
    // The titles closer together, so that all five menus fit beside the
    // Back button in a phone window.
    int pixelMetric(PixelMetric m, const QStyleOption *option, const QWidget *widget) const override {
        if (m == PM_MenuBarItemSpacing || m == PM_MenuBarHMargin) return 0;
        return QProxyStyle::pixelMetric(m, option, widget);
    }
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget) const override {
        QSize s = QProxyStyle::sizeFromContents(type, option, size, widget);
        if (type == CT_MenuBarItem && !size.isEmpty()) {
            s.setWidth(size.width() + 10);
            // A title as high as its bar, its text in the middle.
            int bar = widget ? widget->property(kHeight).toInt() : 0;
            if (bar > 0) s.setHeight(bar);
        }
        return s;
    }
};

} // namespace

QMenuBar *MenuBars::barFor(QWidget *window, int height) const {
    static BarStyle *style = [] {
        auto *s = new BarStyle;
        s->setParent(qApp);
        return s;
    }();
    auto *bar = new QMenuBar(window);
    bar->setNativeMenuBar(false);
    bar->setProperty(kHeight, height);
    bar->setStyle(style);
    bar->setCursor(Qt::ArrowCursor);
    for (QMenu *m : held_) bar->addMenu(m);
    return bar;
}
