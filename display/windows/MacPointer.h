// The Mac pointer as every guest view shares it: the view it is over, the
// guest's pointer type there, and whether the touch cursor shows instead of
// the Mac cursor for that type. The window manager owns the one its views
// share, as the Mac has one pointer; the cursors are drawn in
// display/input/MacPointer.cpp. Main thread only.
#pragma once
#include <QPointer>

class GuestView;

class MacPointer {
  public:
    MacPointer() = default;
    MacPointer(const MacPointer &) = delete;
    MacPointer &operator=(const MacPointer &) = delete;

    GuestView *view() const { return view_; }
    bool over(const GuestView *v) const { return view_ == v; }
    // The pointer came over v: the arrow until the guest names a type.
    void enter(GuestView *v, bool touch);
    // It left v; nothing when it is over another view by now.
    void leave(const GuestView *v);
    // The guest's pointer type (Android pointer icon type, 1000 the arrow).
    void setType(int type);
    // The touch cursor or the type's; shown when it changes.
    void setTouch(bool touch);

  private:
    // Sets the cursor of the view under the pointer: the touch circle, or
    // the Mac cursor for the guest's pointer type.
    void show() const;

    QPointer<GuestView> view_;
    int type_ = 1000;
    bool touch_ = false;
};
