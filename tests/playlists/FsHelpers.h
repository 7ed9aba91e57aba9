// Small helpers for tests that build real files and folders.
#pragma once

#include <sys/fsuid.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

namespace testfs {

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(bytes) == bytes.size();
}

inline QByteArray readBytes(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return "<unreadable>";
    return f.readAll();
}

// File permission checks as an unprivileged user for as long as it lives,
// so that a folder or file without read or write rights really refuses, also
// when the tests run as root (the file-system user id is per thread and takes
// root's file-access privileges with it).
// The user taken on: "nobody".
constexpr uid_t kUnprivilegedUid = 65534;

class AsUnprivilegedUser {
public:
    AsUnprivilegedUser() : wasRoot_(::geteuid() == 0)
    {
        if (wasRoot_) ::setfsuid(kUnprivilegedUid);
    }
    ~AsUnprivilegedUser()
    {
        if (wasRoot_) ::setfsuid(0);
    }
    AsUnprivilegedUser(const AsUnprivilegedUser&) = delete;
    AsUnprivilegedUser& operator=(const AsUnprivilegedUser&) = delete;

private:
    bool wasRoot_;
};

// Lets everybody reach path (a temporary folder is private to its owner).
inline void openUp(const QString& path)
{
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                    QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                    QFileDevice::ExeGroup);
}

}  // namespace testfs
