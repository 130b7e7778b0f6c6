#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

/** The rate controller of one source of an output mixer: ten times a second it takes the
    distance between the capture's newest block and the mixer's newest read, and nudges the
    source's varispeed rate so that the distance returns to the group's safety offset.

    A small pure unit: it holds the history and the previous error, takes every other value
    as an argument and touches no clock. One instance per source, used by one thread. */
class DriftRateController {
public:
    static constexpr int kHistoryLength = 10;
    static constexpr double kProportionalGain = 0.0001;
    static constexpr double kIntegrationStep = 0.1;
    static constexpr double kIntegralGain = 0.0;
    // The proportional step is summed into the rate, so it acts on the distance as an
    // integral term, and the derivative step as a proportional one. With 0.0001 the loop
    // around a distance that integrates the rate difference was damped at about 0.14: after
    // any upset the rate swung by several hundred ppm with a period of about 22 s, for
    // minutes. 0.0005 damps it at about 0.7.
    static constexpr double kDerivativeGain = 0.0005;
    static constexpr double kDerivativeStep = 0.1;
    static constexpr float kLowestRateFactor = 0.998f;
    static constexpr float kHighestRateFactor = 1.002f;

    /** A group's starting rate and the range its rate is held in. */
    struct Rates {
        float initial = 0;
        float lowest = 0;
        float highest = 0;
    };
    /** The rates of a group whose source device runs at `sourceRate` and whose output device
        at `outputRate` (actual rates): initial = source / output, limits x 0.998 and x 1.002,
        all as 32-bit floats. */
    static Rates ratesFor(double sourceRate, double outputRate);

    /** What one step computed. `applied` is false when the step left rate and integral alone:
        an average of zero or below gives no usable error (below zero the reader is ahead of
        the writer, and the error's sign would push it further ahead). */
    struct Step {
        bool applied = false;
        double average = 0;
        double error = 0;
        double p = 0;
        double i = 0;
        double d = 0;
        double integral = 0;
        float delta = 0;
        float rate = 0;
    };

    /** One controller step: records `distance`, averages the history, and returns the new
        integral and the new rate (`rate` + delta, held within [lowest, highest]). `integral`
        is the source's accumulated error, which the render thread may reset between steps. */
    Step step(double distance, double safety, double integral, float rate, float lowest,
              float highest);

    /** Forgets the history and the previous error: the distances measured before a source
        was anchored anew say nothing about the distance after it. */
    void reset();

    /** The measured distances, newest first. */
    int historySize() const { return m_count; }
    double history(int index) const { return m_history[size_t(index)]; }
    double prevError() const { return m_prevError; }

private:
    std::array<double, kHistoryLength + 1> m_history{};
    int m_count = 0;
    double m_prevError = 0;
};
