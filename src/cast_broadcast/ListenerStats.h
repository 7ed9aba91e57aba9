// The statistics replies of a cast server and the listener log they feed:
// the listener count of an Icecast or SHOUTcast reply, the listeners a
// SHOUTcast reply names, and the comparison that writes connect and
// disconnect lines into the listener log. No widgets, no engine.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

class StringList;

namespace ListenerStats {

// The reply forms and their count elements.
inline const QString IcecastCountOpen = QStringLiteral("<Listeners>");
inline const QString IcecastCountClose = QStringLiteral("</Listeners>");
inline const QString ShoutcastCountOpen = QStringLiteral("<CURRENTLISTENERS>");
inline const QString ShoutcastCountClose = QStringLiteral("</CURRENTLISTENERS>");

// Longest host or id text taken from a reply; the rest is cut off.
constexpr int MaxFieldLength = 256;

// The text between the first `open` and the first `close` tag as a decimal
// integer: 0 when there is no `open` tag, -1 when the text (empty when
// `close` is missing or comes first) is not an integer.
int countBetween(const QString& reply, const QString& open, const QString& close);
inline int icecastCount(const QString& reply) { return countBetween(reply, IcecastCountOpen, IcecastCountClose); }
inline int shoutcastCount(const QString& reply) { return countBetween(reply, ShoutcastCountOpen, ShoutcastCountClose); }

// "host  UID=id"
QString identity(const QString& host, const QString& id);

// The listeners of a SHOUTcast reply, at most `count` of them: the n-th
// identity is made of the n-th "<HOSTNAME>" and "<UID>" elements after the
// previous one's "</UID>". A pass that does not find all four tags ends the
// list, so a reply with fewer elements than its count yields only the ones
// it has. Control characters in the texts are dropped, each text is cut at
// MaxFieldLength characters.
QStringList shoutcastListeners(const QString& reply, int count);

// Lines of the listener log.
QString connectLine(const QString& timestamp, const QString& identity);
QString disconnectLine(const QString& timestamp, const QString& identity, const QString& length);
QString shortDisconnectLine(const QString& timestamp, const QString& identity);

// Logs the difference between `known` and `current` into `log` (a connect
// line for every new listener, then a disconnect line for every one that is
// gone, with its connection length when its newest line in `log` is found),
// letter case ignored in the comparison, and makes `current` the new `known`.
// Every line carries `now`.
void compareListeners(const QStringList& current, StringList& known, StringList& log, const QDateTime& now);

}  // namespace ListenerStats
