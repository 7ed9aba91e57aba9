// A watch on the main thread's responsiveness, for benchmarks and for
// diagnosing a sluggish window: a 10 ms timer whose lateness is measured;
// every 10 s the worst lateness and the mean go to the "orvane.timing"
// category. Off unless that category's debug output is enabled, e.g.
//   QT_LOGGING_RULES="orvane.timing.debug=true" orvane
#pragma once

class QObject;

void startMainThreadTimingProbe(QObject* parent);
