/*
 * Evaluates a damped spring's motion in closed form and plays it as a Qt value animation. The
 * constructor reduces its inputs to a frequency and a damping ratio, from which at() picks its
 * formula. The settling time sets the animation's duration, which interpolated() uses to turn
 * progress back into seconds.
 */
#include "display/look/Spring.h"

#include <cmath>

Spring::Spring(double damping, double stiffness, double mass) {
    w0_ = std::sqrt(stiffness / mass);
    zeta_ = damping / (2 * std::sqrt(stiffness * mass));
}

double Spring::at(double t) const {
    if (t <= 0) return 0;
    double decay = std::exp(-zeta_ * w0_ * t);
    if (zeta_ < 1) {
        double wd = w0_ * std::sqrt(1 - zeta_ * zeta_);
        return 1 - decay * (std::cos(wd * t) + zeta_ * w0_ / wd * std::sin(wd * t));
    }
    if (zeta_ == 1) return 1 - decay * (1 + w0_ * t);
    double s = w0_ * std::sqrt(zeta_ * zeta_ - 1);
    double r1 = -zeta_ * w0_ + s, r2 = -zeta_ * w0_ - s;
    // x(0) = 0 and x'(0) = 0 with the rest at 1.
    double c2 = r1 / (r2 - r1), c1 = -1 - c2;
    return 1 + c1 * std::exp(r1 * t) + c2 * std::exp(r2 * t);
}

double Spring::settlingDuration() const {
    const double step = 0.001, limit = 10;
    double last = 0;
    // Scans on to the limit instead of stopping at the first value near 1, since an underdamped
    // spring passes through 1 and swings out again.
    for (double t = 0; t < limit; t += step)
        if (std::abs(1 - at(t)) >= 0.001) last = t;
    return last + step;
}

SpringAnimation::SpringAnimation(double damping, double stiffness, QObject *parent)
    : QVariantAnimation(parent), spring_(damping, stiffness) {
    setDuration((int)std::ceil(spring_.settlingDuration() * 1000));
}

QVariant SpringAnimation::interpolated(const QVariant &from, const QVariant &to, qreal progress) const {
    return QVariantAnimation::interpolated(from, to, spring_.at(progress * duration() / 1000.0));
}
