// The server broadcast's client log: the lines it keeps for each client that
// connects and leaves, the close-out at a stop and the file they go to.
//
// Lines: timestamp, "   IP=", the address as the server reports it, then
//   "  Connected."                                  a client connects
//   "  Disconnected. Connection Length = hh:nn:ss"  it leaves, connect line known
//   "  Disconnected."                               it leaves, connect line unknown
// The address thus always starts at position 27 (1-based). Main thread only.
#pragma once

#include <QDateTime>
#include <QString>

class StringList;

namespace client_log {

QString connectLine(const QDateTime& now, const QString& address);

// A client connected: its line goes to log (whose change notice refreshes the
// count) and to clients, the list of those connected now.
void clientConnected(StringList& log, StringList& clients, const QString& address, const QDateTime& now);

// A client left: the newest entry of clients that contains address anywhere
// is taken (and removed) and the line carries the length from its timestamp;
// without such an entry the short line is logged.
void clientDisconnected(StringList& log, StringList& clients, const QString& address, const QDateTime& now);

// At a stop: a disconnect line with length for every client still in
// clients, first to last, its address read back from its connect line; then
// clients is emptied.
void closeOut(StringList& log, StringList& clients, const QDateTime& now);

// Appends the log to fileName (creating it, empty when the log is), then
// empties the log. A file that cannot be written throws UserError ("Cannot
// create file ..." / "Cannot open file ...") and the log keeps its lines for
// the next try.
void writeOut(StringList& log, const QString& fileName);

}  // namespace client_log
