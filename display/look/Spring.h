// A damped spring, as the app's own windows animate with: a unit mass on a
// spring of the given stiffness and damping, let go at 0 and at rest at 1.
#pragma once
#include <QVariantAnimation>

class Spring {
  public:
    Spring(double damping, double stiffness, double mass = 1);
    // The spring's position at t seconds (0 at the start; it may go past 1).
    double at(double t) const;
    // Seconds until it stays within 0.001 of rest.
    double settlingDuration() const;

  private:
    double zeta_, w0_;
};

// An animation between two values along a spring: its duration is the
// spring's settling duration; the values are interpolated as
// QVariantAnimation does (numbers, points, sizes, rectangles, colours).
class SpringAnimation : public QVariantAnimation {
  public:
    SpringAnimation(double damping, double stiffness, QObject *parent = nullptr);

  protected:
    QVariant interpolated(const QVariant &from, const QVariant &to, qreal progress) const override;

  private:
    Spring spring_;
};
