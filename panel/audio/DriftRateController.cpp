#include "panel/audio/DriftRateController.h"

#include <cmath>

DriftRateController::Rates DriftRateController::ratesFor(double sourceRate, double outputRate)
{
    Rates r;
    r.initial = float(sourceRate / outputRate);
    r.lowest = r.initial * kLowestRateFactor;
    r.highest = r.initial * kHighestRateFactor;
    return r;
}

void DriftRateController::reset()
{
    m_count = 0;
    m_prevError = 0;
}

DriftRateController::Step DriftRateController::step(double distance, double safety, double integral,
                                                    float rate, float lowest, float highest)
{
    Step s;
    for (int k = m_count; k > 0; --k)
        m_history[size_t(k)] = m_history[size_t(k - 1)];
    m_history[0] = distance;
    m_count = m_count + 1 > kHistoryLength ? kHistoryLength : m_count + 1;

    double sum = 0;
    for (int k = 0; k < m_count; ++k)
        sum += m_history[size_t(k)];
    s.average = sum / m_count;
    s.error = 1.0 - safety / s.average;
    // An average of zero would make the error infinite, and the integral and the previous
    // error with it, which would stall this source's controller for good. Below zero the
    // reader is ahead of the writer and the error has the wrong sign: stepping would raise
    // the rate and widen the gap. The render thread re-anchors such a source.
    if (!(s.average > 0) || !std::isfinite(s.error))
        return s;

    s.p = s.error * kProportionalGain;
    s.integral = integral + s.error * kIntegrationStep;
    s.i = s.integral * kIntegralGain;
    s.d = (s.error - m_prevError) / kDerivativeStep * kDerivativeGain;
    m_prevError = s.error;
    s.delta = float(s.p + s.i + s.d);

    float r = rate + s.delta;
    if (r < lowest)
        r = lowest;
    else if (r > highest)
        r = highest;
    s.rate = r;
    s.applied = true;
    return s;
}
