/*
 * Builds the station window on a temporary program folder that holds an executable copy of a fake
 * sc_serv, and supplies the helpers the station tests share: one tone file per pitch, pitches read
 * back from recorded audio, order and gap checks, and a /proc scan for a named child process. A
 * Window throws if FormCreate fails, and its destructor stops the cast before closing the form.
 */
#include "StationFixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTest>

#include "cast_broadcast/CastBroadcast.h"

using namespace fixtures;

namespace station {

Window::Window()
{
    const QString p = prog_.path();
    QDir().mkpath(p + "/SHOUTcast");
    QFile::copy(FAKE_SC_SERV, p + "/SHOUTcast/sc_serv");
    QFile::setPermissions(p + "/SHOUTcast/sc_serv", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    form_ = std::make_unique<TForm1>(engine_, dialogs_, p);
    // The exception text carries every dialog box shown so far, so a failed start shows its reason
    // in the test output.
    if (!form_->FormCreate()) throw std::runtime_error("the window did not start: " + boxes().toStdString());
}

Window::~Window()
{
    stopCast();
    TForm1::CloseAction action = TForm1::CloseAction::Free;
    form_->FormClose(action);
}

void Window::stopCast()
{
    // Gives up after five clicks, about 750 ms of waiting in all, so the cast may still be running
    // when this returns.
    for (int i = 0; i < 5 && form_->castBroadcast().isRunning(); ++i) {
        ui().btn_start->click();
        if (form_->castBroadcast().isRunning()) QTest::qWait(150);
    }
}

QStringList makeTones(const TempDir& dir, const char* prefix, const std::vector<double>& pitches, double seconds)
{
    QStringList out;
    for (double hz : pitches) {
        // The pitch is cut to a whole number, so "relay" and 660.0 give "relay660.mp3", which is
        // the title the relay test expects.
        const std::string name = std::string(prefix) + std::to_string(int(hz)) + ".mp3";
        out << QString::fromStdString(makeTone(dir.path(), name, tone(hz, seconds)));
    }
    return out;
}

std::vector<double> pitchesHeard(const Pcm& pcm)
{
    std::vector<double> out;
    // Runs of pitch 0 are dropped, and a run close to the last kept pitch is merged into it, so
    // one track gives one entry.
    for (const ToneRun& run : toneRuns(pcm, 0.05, 0.03, 0.01, 0.3))
        if (run.pitch > 0 && (out.empty() || !near(run.pitch, out.back(), 0.03))) out.push_back(run.pitch);
    return out;
}

void expectListInOrder(const std::vector<double>& heard, const std::vector<double>& list, size_t atLeast)
{
    auto indexOf = [&](double pitch) {
        for (size_t i = 0; i < list.size(); ++i)
            if (near(pitch, list[i], 0.02)) return int(i);
        return -1;
    };
    std::string seen;
    for (double p : heard) seen += std::to_string(int(p)) + " ";
    EXPECT_GE(heard.size(), atLeast) << seen;
    for (size_t i = 0; i < heard.size(); ++i) {
        const int at = indexOf(heard[i]);
        EXPECT_GE(at, 0) << heard[i] << " Hz is not in the list; heard " << seen;
        // The first pitch may be any entry, because a listener joins mid-list; a pitch not in the
        // list is already reported and is not checked for order.
        if (i == 0 || at < 0) continue;
        const int before = indexOf(heard[i - 1]);
        // With four entries, index 3 must be followed by index 0.
        if (before >= 0) EXPECT_EQ(at, (before + 1) % int(list.size())) << "out of order: " << seen;
    }
}

int childNamed(const char* name)
{
    const QString self = QString::number(QCoreApplication::applicationPid());
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (!pid.front().isDigit()) continue;
        QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray s = stat.readAll();
        // The name sits in parentheses and may itself hold spaces or ')', so the last ')' ends it;
        // after ") " comes the state field, then the parent pid.
        const qsizetype open = s.indexOf('('), close = s.lastIndexOf(')');
        if (open < 0 || close < open) continue;
        const QList<QByteArray> after = s.mid(close + 2).split(' ');
        // Returns the first match that has this process as its parent.
        if (s.mid(open + 1, close - open - 1) == name && after.size() > 1 && after[1] == self.toLatin1())
            return pid.toInt();
    }
    return 0;
}

void expectNoGaps(const Pcm& pcm)
{
    for (const Gap& g : findGaps(pcm, 0.01, 0.1, true))
        ADD_FAILURE() << "gap of " << g.length << " s at " << g.start << " s of " << pcm.seconds();
}

}  // namespace station
