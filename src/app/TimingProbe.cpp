/*
 * Fires a precise 10 ms timer and records each tick's lateness in a State the slot shares; every
 * 10 s it logs the worst and the mean and starts afresh. Nothing is created when the category's
 * debug output is off.
 */
#include "app/TimingProbe.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTimer>
#include <algorithm>

Q_LOGGING_CATEGORY(lcTiming, "orvane.timing", QtWarningMsg)

void startMainThreadTimingProbe(QObject* parent)
{
    if (!lcTiming().isDebugEnabled()) return;
    struct State {
        QElapsedTimer clock;
        qint64 last = 0;
        qint64 reportAt = 10000;
        qint64 worst = 0;
        qint64 sum = 0;
        int count = 0;
    };
    auto* timer = new QTimer(parent);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(10);
    auto state = std::make_shared<State>();
    state->clock.start();
    QObject::connect(timer, &QTimer::timeout, timer, [state] {
        const qint64 now = state->clock.elapsed();
        // Lateness is the gap beyond 10 ms: ticks at 10 and 27 ms give 27 - 10 - 10 = 7 ms; an
        // early tick counts as 0.
        const qint64 late = std::max<qint64>(0, now - state->last - 10);
        state->last = now;
        state->worst = std::max(state->worst, late);
        state->sum += late;
        ++state->count;
        if (now < state->reportAt) return;
        qCDebug(lcTiming, "main thread: 10 ms timer late by at most %lld ms, %.2f ms on average, over %d ticks",
                static_cast<long long>(state->worst), double(state->sum) / std::max(1, state->count), state->count);
        state->reportAt = now + 10000;
        state->worst = 0;
        state->sum = 0;
        state->count = 0;
    });
    state->last = state->clock.elapsed();
    timer->start();
}
