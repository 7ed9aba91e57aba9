// Whether a socket of this machine listens on a TCP port, read from the
// kernel's tables (/proc/net/tcp and tcp6): a server on this machine is not
// disturbed by a probing connection (Icecast may crash on one in its first
// moments).
#pragma once

bool listensHere(int port);
