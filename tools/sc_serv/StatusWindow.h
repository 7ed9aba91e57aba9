// The launcher's status window: hidden at start; shows where listeners tune
// in, the source mount and whether a source is on it, the listener count and
// the last lines of Icecast's error log, refreshed every second while shown.
// When Icecast cannot run it shows why.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <optional>

#include "IcecastConfig.h"

class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QPlainTextEdit;

namespace scserv {

class StatusWindow : public QWidget {
    Q_OBJECT
public:
    // settings may be absent when the configuration could not be read.
    StatusWindow(const std::optional<IcecastSettings>& settings, const QString& errorLogPath,
                 QWidget* parent = nullptr);

    void setServerProcess(qint64 pid);
    // Shows why the server is not running, in the window, and brings it up.
    void showFailure(const QString& why);
    // Visible, normal size, in front and active, also when already shown.
    void showInFront();

    // Texts shown, for a look from outside.
    QString listenAddressText() const;
    QString mountText() const;
    QString listenersText() const;

signals:
    // The window was closed while it showed a failure.
    void failureDismissed();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();
    void refreshErrorLog();
    void requestStats();
    void statsArrived(QNetworkReply* reply);
    QString pollHost() const;

    std::optional<IcecastSettings> settings_;
    QString errorLogPath_;
    bool failed_ = false;
    bool placed_ = false;

    QLabel* failure_ = nullptr;
    QLabel* server_ = nullptr;
    QLabel* listenAddress_ = nullptr;
    QLabel* mount_ = nullptr;
    QLabel* listeners_ = nullptr;
    QLabel* logTitle_ = nullptr;
    QPlainTextEdit* errorLog_ = nullptr;

    QTimer refreshTimer_;
    QNetworkAccessManager* network_ = nullptr;
    QPointer<QNetworkReply> pending_;
};

}  // namespace scserv
