"""Shared pieces of the Python-driven benchmarks: free loopback ports and a
look at the kernel's listening sockets (without connecting: Icecast 2.4 may
crash on a connection in its first moments)."""
import socket
import time


def free_pair():
    """A loopback port that is free, with port + 1 free too (a SHOUTcast-style
    server listens on both)."""
    while True:
        a = socket.socket(); a.bind(("127.0.0.1", 0)); port = a.getsockname()[1]
        b = socket.socket()
        try:
            b.bind(("127.0.0.1", port + 1)); return port
        except OSError:
            pass
        finally:
            a.close(); b.close()


def listening(port):
    """Whether some socket listens on the TCP port (IPv4 or IPv6)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            for line in open(table).readlines()[1:]:
                f = line.split()
                if f[3] == "0A" and int(f[1].rsplit(":", 1)[1], 16) == port:
                    return True
        except FileNotFoundError:
            pass
    return False


def wait_listening(port, limit=15):
    end = time.time() + limit
    while time.time() < end:
        if listening(port):
            return True
        time.sleep(0.1)
    return False
