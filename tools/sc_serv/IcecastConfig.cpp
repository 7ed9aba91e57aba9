/*
 * Creates, reads and rewrites the Icecast XML configuration. ensureIcecastConfig writes the
 * default built by defaultIcecastConfig only when no file exists, with random passwords, this
 * machine's hostname and, when running as root, a changeowner account from defaultOwner.
 * readIcecastConfig pulls the hostname, passwords, listen sockets, owner and log paths into
 * IcecastSettings, whose helpers then derive the SHOUTcast mount and bound ports.
 * replaceShippedPasswords and runningConfig copy the XML token by token through a stream reader
 * and writer, changing only chosen elements so comments and unknown settings survive. The first
 * rewrites the file in place; the second returns an adjusted copy.
 */
#include "IcecastConfig.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSysInfo>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace scserv {

QString IcecastSettings::shoutcastMount() const
{
    // Returns the first nonempty mount in socket order, or a null QString when no socket has one.
    for (const ListenSocket& s : sockets) {
        if (!s.shoutcastMount.isEmpty())
            return s.shoutcastMount;
    }
    return QString();
}

QList<ListenSocket> IcecastSettings::boundPorts() const
{
    QList<ListenSocket> out;
    for (const ListenSocket& s : sockets) {
        out.append(s);
        // A socket with a SHOUTcast mount also takes the next port for its source: port 8000
        // yields entries 8000 and 8001. The copy keeps the mount and bind address.
        if (!s.shoutcastMount.isEmpty()) {
            ListenSocket source = s;
            source.port = s.port + 1;
            out.append(source);
        }
    }
    return out;
}

std::optional<Account> defaultOwner()
{
    // Tries each account in order and takes the first whose user and primary group both resolve;
    // returns nullopt when neither does.
    for (const char* name : {"icecast2", "nobody"}) {
        const passwd* pw = ::getpwnam(name);
        if (!pw)
            continue;
        const group* gr = ::getgrgid(pw->pw_gid);
        if (!gr)
            continue;
        return Account{QString::fromLocal8Bit(name), QString::fromLocal8Bit(gr->gr_name)};
    }
    return std::nullopt;
}

QByteArray defaultIcecastConfig(const DefaultConfig& options)
{
    QByteArray xml;
    QXmlStreamWriter w(&xml);
    w.setAutoFormatting(true);
    w.setAutoFormattingIndent(2);
    w.writeStartDocument();
    w.writeComment(QStringLiteral(
        " Icecast configuration of Orvane's local server, written by sc_serv when it was missing, "
        "with passwords of its own made at random. Edit freely: sc_serv never overwrites it (it only "
        "replaces a password that is the cast's shipped default). Orvane's cast connects to "
        "127.0.0.1:<port> with the source password, as a SHOUTcast source (on port + 1), and listeners "
        "tune in at http://<host>:<port>/. When the cast starts this server, the port is the one in the "
        "cast's Server box. "));
    w.writeStartElement(QStringLiteral("icecast"));
    w.writeTextElement(QStringLiteral("location"), QStringLiteral("Orvane"));
    w.writeTextElement(QStringLiteral("admin"), QStringLiteral("admin@localhost"));
    // An empty hostname falls back to localhost.
    w.writeTextElement(QStringLiteral("hostname"),
                       options.hostname.isEmpty() ? QStringLiteral("localhost") : options.hostname);

    w.writeStartElement(QStringLiteral("limits"));
    w.writeTextElement(QStringLiteral("clients"), QStringLiteral("100"));
    w.writeTextElement(QStringLiteral("sources"), QStringLiteral("2"));
    w.writeTextElement(QStringLiteral("queue-size"), QStringLiteral("524288"));
    w.writeTextElement(QStringLiteral("client-timeout"), QStringLiteral("30"));
    w.writeTextElement(QStringLiteral("header-timeout"), QStringLiteral("15"));
    w.writeTextElement(QStringLiteral("source-timeout"), QStringLiteral("10"));
    w.writeTextElement(QStringLiteral("burst-on-connect"), QStringLiteral("1"));
    w.writeTextElement(QStringLiteral("burst-size"), QStringLiteral("65535"));
    w.writeEndElement();

    w.writeStartElement(QStringLiteral("authentication"));
    // Each empty password gets its own random value, so the three differ unless given equal.
    const auto orRandom = [](const QString& given) {
        return given.isEmpty() ? localserver::randomPassword() : given;
    };
    w.writeTextElement(QStringLiteral("source-password"), orRandom(options.sourcePassword));
    w.writeTextElement(QStringLiteral("relay-password"), orRandom(options.relayPassword));
    w.writeTextElement(QStringLiteral("admin-user"), QString::fromLatin1(kDefaultAdminUser));
    w.writeTextElement(QStringLiteral("admin-password"), orRandom(options.adminPassword));
    w.writeEndElement();

    w.writeStartElement(QStringLiteral("listen-socket"));
    w.writeTextElement(QStringLiteral("port"), QString::number(options.port));
    // With a mount here, the server also takes SHOUTcast sources on port + 1, matching boundPorts.
    w.writeTextElement(QStringLiteral("shoutcast-mount"), QString::fromLatin1(kDefaultShoutcastMount));
    w.writeEndElement();

    // Titles arrive as UTF-8; without this Icecast takes them as Latin-1 on
    // MP3 mounts and shows "CafÃ©" for "Café".
    w.writeStartElement(QStringLiteral("mount"));
    w.writeAttribute(QStringLiteral("type"), QStringLiteral("default"));
    w.writeTextElement(QStringLiteral("charset"), QStringLiteral("UTF-8"));
    w.writeEndElement();

    w.writeTextElement(QStringLiteral("fileserve"), QStringLiteral("1"));

    w.writeStartElement(QStringLiteral("paths"));
    w.writeTextElement(QStringLiteral("basedir"), QStringLiteral("/usr/share/icecast2"));
    w.writeTextElement(QStringLiteral("logdir"), QString::fromLatin1(kDefaultLogDir));
    w.writeTextElement(QStringLiteral("webroot"), QStringLiteral("/usr/share/icecast2/web"));
    w.writeTextElement(QStringLiteral("adminroot"), QStringLiteral("/usr/share/icecast2/admin"));
    w.writeEndElement();

    w.writeStartElement(QStringLiteral("logging"));
    w.writeTextElement(QStringLiteral("accesslog"), QStringLiteral("access.log"));
    w.writeTextElement(QStringLiteral("errorlog"), QStringLiteral("error.log"));
    w.writeTextElement(QStringLiteral("loglevel"), QStringLiteral("3"));
    w.writeTextElement(QStringLiteral("logsize"), QStringLiteral("10000"));
    w.writeEndElement();

    w.writeStartElement(QStringLiteral("security"));
    w.writeTextElement(QStringLiteral("chroot"), QStringLiteral("0"));
    // changeowner is written only when an account is known; ensureIcecastConfig sets one only when
    // running as root.
    if (options.owner) {
        w.writeStartElement(QStringLiteral("changeowner"));
        w.writeTextElement(QStringLiteral("user"), options.owner->user);
        w.writeTextElement(QStringLiteral("group"), options.owner->group);
        w.writeEndElement();
    }
    w.writeEndElement();

    w.writeEndElement();  // icecast
    w.writeEndDocument();
    return xml;
}

bool ensureIcecastConfig(const QString& file, QString* error)
{
    // An existing file is never touched, whatever it holds; only a missing one is created.
    if (QFileInfo::exists(file))
        return true;
    DefaultConfig options;
    options.hostname = QSysInfo::machineHostName();
    // Only a process running as root can switch to another account, so the owner is looked up only
    // then.
    if (::geteuid() == 0)
        options.owner = defaultOwner();
    // It holds the passwords: readable by its owner alone.
    QSaveFile out(file);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves no partial configuration. The permissions are set right after opening, before
    // the passwords are written.
    if (!out.open(QIODevice::WriteOnly) || !out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || out.write(defaultIcecastConfig(options)) < 0 || !out.commit()) {
        if (error)
            *error = QStringLiteral("Cannot write the configuration %1: %2").arg(file, out.errorString());
        return false;
    }
    return true;
}

namespace {

// Reads the children of the current element, handing each child element's
// name to fn; fn reads or skips the element.
template <typename Fn>
void forChildren(QXmlStreamReader& r, Fn fn)
{
    // readNextStartElement returns false at the parent's end tag. fn must consume each child by
    // reading, skipping or descending into it, or the loop would step into that child's own
    // elements.
    while (r.readNextStartElement())
        fn(r.name());
}

}  // namespace

std::optional<IcecastSettings> readIcecastConfig(const QString& file, QString* error)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("Cannot read the configuration %1: %2").arg(file, in.errorString());
        return std::nullopt;
    }
    QXmlStreamReader r(&in);
    IcecastSettings s;
    QString badPort;
    // Only the first start element is examined; with none, the no-listen-socket check below
    // reports the file.
    if (r.readNextStartElement()) {
        if (r.name() != QLatin1String("icecast")) {
            r.raiseError(QStringLiteral("the root element is <%1>, not <icecast>").arg(r.name().toString()));
        } else {
            forChildren(r, [&](QStringView name) {
                if (name == QLatin1String("hostname")) {
                    s.hostname = r.readElementText().trimmed();
                } else if (name == QLatin1String("authentication")) {
                    forChildren(r, [&](QStringView n) {
                        // Every child is read as text rather than skipped; passwords and
                        // admin-user are kept untrimmed.
                        const QString text = r.readElementText();
                        if (n == QLatin1String("source-password"))
                            s.sourcePassword = text;
                        else if (n == QLatin1String("relay-password"))
                            s.relayPassword = text;
                        else if (n == QLatin1String("admin-user"))
                            s.adminUser = text;
                        else if (n == QLatin1String("admin-password"))
                            s.adminPassword = text;
                    });
                } else if (name == QLatin1String("listen-socket")) {
                    ListenSocket socket;
                    forChildren(r, [&](QStringView n) {
                        const QString text = r.readElementText().trimmed();
                        if (n == QLatin1String("port")) {
                            bool ok = false;
                            // A bad port is remembered rather than raised at once, and the socket
                            // is still kept; the last bad value is reported after parsing.
                            socket.port = text.toInt(&ok);
                            if (!ok || socket.port <= 0 || socket.port > 65535)
                                badPort = text;
                        } else if (n == QLatin1String("bind-address")) {
                            socket.bindAddress = text;
                        } else if (n == QLatin1String("shoutcast-mount")) {
                            socket.shoutcastMount = text;
                        } else if (n == QLatin1String("shoutcast-compat")) {
                            // Only the exact text "1" turns compatibility on.
                            socket.shoutcastCompat = text == QLatin1String("1");
                        }
                    });
                    // Each listen-socket becomes its own entry, in file order.
                    s.sockets.append(socket);
                } else if (name == QLatin1String("paths")) {
                    forChildren(r, [&](QStringView n) {
                        if (n == QLatin1String("logdir"))
                            s.logDir = r.readElementText().trimmed();
                        else
                            r.skipCurrentElement();
                    });
                } else if (name == QLatin1String("logging")) {
                    forChildren(r, [&](QStringView n) {
                        if (n == QLatin1String("errorlog"))
                            s.errorLog = r.readElementText().trimmed();
                        else if (n == QLatin1String("accesslog"))
                            s.accessLog = r.readElementText().trimmed();
                        else
                            r.skipCurrentElement();
                    });
                } else if (name == QLatin1String("security")) {
                    forChildren(r, [&](QStringView n) {
                        if (n != QLatin1String("changeowner")) {
                            r.skipCurrentElement();
                            return;
                        }
                        forChildren(r, [&](QStringView o) {
                            if (o == QLatin1String("user"))
                                s.ownerUser = r.readElementText().trimmed();
                            else if (o == QLatin1String("group"))
                                s.ownerGroup = r.readElementText().trimmed();
                            else
                                r.skipCurrentElement();
                        });
                    });
                } else {
                    r.skipCurrentElement();
                }
            });
        }
    }
    // A reader error takes precedence; the missing-socket and bad-port checks only run on XML that
    // parsed.
    if (!r.hasError() && s.sockets.isEmpty())
        r.raiseError(QStringLiteral("it has no <listen-socket>"));
    // isNull rather than isEmpty, so an empty <port/> still counts: its text is "", which toInt
    // rejects.
    if (!r.hasError() && !badPort.isNull())
        r.raiseError(QStringLiteral("\"%1\" is not a port number").arg(badPort));
    if (r.hasError()) {
        // The reported line is the reader's position when the error arose.
        if (error)
            *error = QStringLiteral("The configuration %1 is not usable (line %2): %3")
                         .arg(QFileInfo(file).fileName())
                         .arg(r.lineNumber())
                         .arg(r.errorString());
        return std::nullopt;
    }
    // Defaults fill in only on success, and only for values the file left empty.
    if (s.logDir.isEmpty())
        s.logDir = QStringLiteral("/usr/share/icecast2/logs");  // Icecast's own default
    if (s.errorLog.isEmpty())
        s.errorLog = QStringLiteral("error.log");
    if (s.accessLog.isEmpty())
        s.accessLog = QStringLiteral("access.log");
    return s;
}

}  // namespace scserv

namespace scserv {

namespace {

bool isPasswordElement(QStringView name)
{
    // admin-user is not a password, so it is never replaced.
    return name == QLatin1String("source-password") || name == QLatin1String("relay-password")
        || name == QLatin1String("admin-password");
}

}  // namespace

bool replaceShippedPasswords(const QString& file, QStringList* changed, QString* error)
{
    // changed and error are dereferenced without checks, so callers must pass both.
    changed->clear();
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot read the configuration %1: %2").arg(file, in.errorString());
        return false;
    }
    const QByteArray xml = in.readAll();
    in.close();
    // A raw byte search skips parsing when the shipped password appears nowhere in the file.
    if (!xml.contains(localserver::kShippedPassword))
        return true;
    QXmlStreamReader r(xml);
    QByteArray out;
    QXmlStreamWriter w(&out);
    int authentication = 0;  // depth inside <authentication>
    while (!r.atEnd()) {
        r.readNext();
        // Unreadable XML is left as it is and reported as success with nothing changed; reading
        // the file later reports the error.
        if (r.hasError())
            return true;  // not readable XML: the start says so
        // Counting depth leaves password elements outside <authentication> untouched.
        if (r.isStartElement() && r.name() == QLatin1String("authentication"))
            ++authentication;
        else if (r.isEndElement() && r.name() == QLatin1String("authentication"))
            --authentication;
        if (authentication > 0 && r.isStartElement() && isPasswordElement(r.name())) {
            const QString name = r.name().toString();
            // Copies the start tag. readElementText then consumes the text and end tag, so the end
            // tag is written by hand below and the loop continues past the normal copy.
            w.writeCurrentToken(r);
            const QString text = r.readElementText(QXmlStreamReader::IncludeChildElements);
            // The match is exact, so a padded or differently cased value stays; each replaced
            // element gets its own random password.
            if (text == QLatin1String(localserver::kShippedPassword)) {
                w.writeCharacters(localserver::randomPassword());
                changed->append(name);
            } else {
                w.writeCharacters(text);
            }
            w.writeEndElement();
            continue;
        }
        // Every other token, comments and whitespace included, goes out unchanged.
        w.writeCurrentToken(r);
    }
    // If the password text appeared only outside a password element, nothing changed and the file
    // is not rewritten.
    if (changed->isEmpty())
        return true;
    QSaveFile save(file);
    // A short write counts as a failure; the save is atomic, so the old file survives any error.
    if (!save.open(QIODevice::WriteOnly) || !save.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || save.write(out) != out.size() || !save.commit()) {
        *error = QStringLiteral("Cannot write the configuration %1: %2").arg(file, save.errorString());
        // Cleared so that a false return never lists replacements that were not saved.
        changed->clear();
        return false;
    }
    return true;
}

QByteArray runningConfig(const QByteArray& xml, const RunningOptions& options)
{
    QXmlStreamReader r(xml);
    QByteArray out;
    QXmlStreamWriter w(&out);
    // Holds the names of open, copied elements. Skipped elements are never pushed, so at a start
    // tag path.size() is the new element's depth: 1 for a child of the root, 2 for a grandchild.
    QStringList path;  // the open elements
    // A port of zero or less keeps the file's port.
    bool portDone = options.port <= 0;
    bool loggingSeen = false;
    bool errorLogSeen = false;
    bool accessLogSeen = false;
    const auto writeLog = [&w](const char* name) {
        w.writeTextElement(QString::fromLatin1(name), QStringLiteral("-"));
    };
    while (!r.atEnd()) {
        r.readNext();
        if (r.hasError())
            return {};
        if (r.isStartElement()) {
            const QString name = r.name().toString();
            const QString parent = path.isEmpty() ? QString() : path.last();
            // changeowner is dropped at any depth, together with its contents.
            if (options.withoutChangeOwner && name == QLatin1String("changeowner")) {
                r.skipCurrentElement();
                continue;
            }
            // Only the first port directly inside a top-level listen-socket is replaced; later
            // sockets keep theirs. With sockets on 8000 and 8100 and a port of 9000, the result
            // uses 9000 and 8100.
            if (!portDone && name == QLatin1String("port") && parent == QLatin1String("listen-socket")
                && path.size() == 2) {
                // skipCurrentElement consumes the old element through its end tag, so continue
                // avoids the copy at the bottom and none of the old value remains.
                r.skipCurrentElement();
                w.writeTextElement(name, QString::number(options.port));
                portDone = true;
                continue;
            }
            if (options.logsToLauncher && parent == QLatin1String("logging") && path.size() == 2) {
                if (name == QLatin1String("errorlog") || name == QLatin1String("accesslog")) {
                    r.skipCurrentElement();
                    // Both log files become "-", and the seen flags stop them from being added
                    // again at the end of <logging>.
                    writeLog(name == QLatin1String("errorlog") ? "errorlog" : "accesslog");
                    (name == QLatin1String("errorlog") ? errorLogSeen : accessLogSeen) = true;
                    continue;
                }
                if (name == QLatin1String("playlistlog")) {
                    r.skipCurrentElement();  // a file Icecast's account would write
                    continue;
                }
            }
            // Recorded so that a root without <logging> gets one appended before its end tag.
            if (name == QLatin1String("logging") && path.size() == 1)
                loggingSeen = true;
            path.append(name);
        } else if (r.isEndElement()) {
            const QString name = path.isEmpty() ? QString() : path.takeLast();
            // Missing log entries are written before the </logging> token is copied below, so they
            // land inside it.
            if (options.logsToLauncher && name == QLatin1String("logging") && path.size() == 1) {
                if (!errorLogSeen)
                    writeLog("errorlog");
                if (!accessLogSeen)
                    writeLog("accesslog");
            }
            // The same order puts an added <logging> inside the root, just before </icecast>.
            if (options.logsToLauncher && name == QLatin1String("icecast") && path.isEmpty() && !loggingSeen) {
                w.writeStartElement(QStringLiteral("logging"));
                writeLog("errorlog");
                writeLog("accesslog");
                w.writeEndElement();
            }
        }
        w.writeCurrentToken(r);
    }
    // Like an error mid-stream, an error found after the last token yields an empty result, which
    // callers can test for.
    return r.hasError() ? QByteArray() : out;
}

}  // namespace scserv
