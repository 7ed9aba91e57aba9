/*
 * Writes an Icecast configuration into a temporary folder, runs icecast2 on it as a background
 * process and queries it over HTTP. The constructor builds the configuration once and calls start,
 * which ends any running instance, launches a new one and waits for the status page to answer;
 * stop and the destructor end it with SIGTERM. Queries go through httpGet: the public JSON status
 * page tells whether a mount has a source, and the password-protected admin statistics give
 * per-mount values, whose XML text xmlText turns into UTF-8.
 */
#include "IcecastServer.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "audio/cast/HttpGet.h"

namespace enginetest {

using namespace fixtures;

namespace {

// Any failure or non-200 answer yields an empty body, which statusJson reads as the server not
// answering.
std::string httpBody(const std::string& url)
{
    audio::HttpRequest req;
    req.url = url;
    req.timeoutMs = 2000;
    auto reply = audio::httpGet(req);
    if (!reply || reply->status != 200) return {};
    return reply->body;
}

// XML character data to UTF-8 text: entities and character references.
std::string xmlText(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        auto semi = s.find(';', i);
        // An '&' without a later ';' is copied as it is.
        if (semi == std::string::npos) {
            out += s[i];
            continue;
        }
        std::string ent = s.substr(i + 1, semi - i - 1);
        // Unknown named entities are dropped: the index moves past the ';' and nothing is
        // appended.
        i = semi;
        if (ent == "amp") out += '&';
        else if (ent == "lt") out += '<';
        else if (ent == "gt") out += '>';
        else if (ent == "quot") out += '"';
        else if (ent == "apos") out += '\'';
        else if (!ent.empty() && ent[0] == '#') {
            // Numeric references, decimal or with an x for hexadecimal, are encoded as UTF-8 by
            // code point range; for example "&#x20AC;" is 8364, under 0x10000, giving the three
            // bytes E2 82 AC.
            unsigned long cp = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X') ? std::stoul(ent.substr(2), nullptr, 16)
                                                                                : std::stoul(ent.substr(1));
            if (cp < 0x80) {
                out += char(cp);
            } else if (cp < 0x800) {
                out += char(0xC0 | (cp >> 6));
                out += char(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                out += char(0xE0 | (cp >> 12));
                out += char(0x80 | ((cp >> 6) & 0x3F));
                out += char(0x80 | (cp & 0x3F));
            } else {
                out += char(0xF0 | (cp >> 18));
                out += char(0x80 | ((cp >> 12) & 0x3F));
                out += char(0x80 | ((cp >> 6) & 0x3F));
                out += char(0x80 | (cp & 0x3F));
            }
        }
    }
    return out;
}

}  // namespace

IcecastServer::IcecastServer(const std::string& password, int sourceTimeoutSeconds, std::optional<IcecastRelay> relay)
    : password_(password)
{
    // Chosen once here, so a start after stop binds the same port again.
    port_ = freePort(true);
    const std::string logDir = dir_.file("log");
    ::mkdir(logDir.c_str(), 0755);
    ::chmod(dir_.path().c_str(), 0755);
    std::string owner;
    if (::geteuid() == 0) {
        // Icecast will not run as root: it binds its ports, then becomes the
        // package's own user, who must be able to write the logs.
        passwd* pw = ::getpwnam("icecast2");
        group* gr = ::getgrnam("icecast");
        if (!pw || !gr) throw std::runtime_error("no icecast2 user to run Icecast as");
        if (::chown(logDir.c_str(), pw->pw_uid, gr->gr_gid) != 0) throw std::runtime_error("cannot chown the log folder");
        owner = "<changeowner><user>icecast2</user><group>icecast</group></changeowner>";
    }
    const std::string p = std::to_string(port_);
    // A per-mount relay, always connected, passing the titles on.
    std::string relaySection;
    if (relay)
        relaySection = "  <relay><server>127.0.0.1</server><port>" + std::to_string(relay->masterPort) +
                       "</port><mount>" + relay->mount + "</mount><local-mount>" + relay->localMount +
                       "</local-mount><on-demand>0</on-demand><relay-shoutcast-metadata>1</relay-shoutcast-metadata>"
                       "</relay>\n";
    // One password serves sources, relays and the admin user, which adminStats relies on when it
    // logs in as "admin".
    const std::string config =
        "<icecast>\n"
        "  <location>test</location><admin>test@localhost</admin>\n"
        "  <limits><clients>20</clients><sources>4</sources><queue-size>524288</queue-size>\n"
        "    <client-timeout>30</client-timeout><header-timeout>5</header-timeout>\n"
        "    <source-timeout>" + std::to_string(sourceTimeoutSeconds) + "</source-timeout>\n"
        "    <burst-on-connect>1</burst-on-connect><burst-size>65536</burst-size></limits>\n"
        "  <authentication><source-password>" + password + "</source-password>\n"
        "    <relay-password>" + password + "</relay-password>\n"
        "    <admin-user>admin</admin-user><admin-password>" + password + "</admin-password></authentication>\n"
        "  <hostname>127.0.0.1</hostname>\n"
        "  <listen-socket><port>" + p + "</port><bind-address>127.0.0.1</bind-address>\n"
        "    <shoutcast-mount>/</shoutcast-mount></listen-socket>\n"
        // Titles arrive as UTF-8; the mounts keep them so (Icecast's own
        // default, Latin-1, cannot hold every character).
        "  <mount type=\"default\"><charset>UTF-8</charset></mount>\n"
        + relaySection +
        "  <fileserve>1</fileserve>\n"
        "  <paths><basedir>" + dir_.path() + "</basedir><logdir>" + logDir + "</logdir>\n"
        "    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>\n"
        "  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel></logging>\n"
        "  <security><chroot>0</chroot>" + owner + "</security>\n"
        "</icecast>\n";
    configFile_ = writeFile(dir_.file("icecast.xml"), config);
    ::chmod(configFile_.c_str(), 0644);
    start();
}

void IcecastServer::start()
{
    // Stopping first means a second start never leaves two servers competing for the port.
    stop();
    proc_ = std::make_unique<Background>(std::vector<std::string>{"icecast2", "-c", configFile_},
                                         dir_.file("stdout.txt"), dir_.file("stderr.txt"));
    // Waits until the status page answers or the process exits; a process that has exited is also
    // a failure, reported with its stderr and the error log.
    if (!waitUntil([&] { return statusJson().has_value() || !proc_->running(); }, 10000, 50) || !proc_->running())
        throw std::runtime_error("Icecast did not start: " + readFile(dir_.file("stderr.txt")) + errorLog());
}

IcecastServer::~IcecastServer() { stop(); }

std::string IcecastServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string IcecastServer::url(const std::string& mount) const { return "http://" + address() + mount; }

std::optional<std::string> IcecastServer::statusJson() const
{
    std::string body = httpBody(url("/status-json.xsl"));
    if (body.empty()) return std::nullopt;
    return body;
}

std::optional<std::string> IcecastServer::adminStats() const
{
    // The admin statistics (XML, UTF-8): the public JSON page writes
    // characters beyond Latin-1 as character references.
    audio::HttpRequest req;
    req.url = url("/admin/stats");
    req.user = "admin";
    req.password = password_;
    auto reply = audio::httpGet(req);
    if (!reply || reply->status != 200) return std::nullopt;
    return reply->body;
}

std::optional<std::string> IcecastServer::sourceStat(const std::string& mount, const std::string& name) const
{
    const auto doc = adminStats();
    if (!doc) return std::nullopt;
    // The search is limited to this mount's source element, so a tag of the same name from another
    // mount is not returned.
    auto at = doc->find("<source mount=\"" + mount + "\">");
    if (at == std::string::npos) return std::nullopt;
    auto end = doc->find("</source>", at);
    auto t = doc->find("<" + name + ">", at);
    if (t == std::string::npos || t > end) return std::nullopt;
    // Skips the opening tag: for "title" that is 5 + 2 = 7 characters.
    t += name.size() + 2;
    auto tEnd = doc->find("</" + name + ">", t);
    if (tEnd == std::string::npos || tEnd > end) return std::nullopt;
    return xmlText(doc->substr(t, tEnd - t));
}

std::optional<std::string> IcecastServer::title(const std::string& mount) const { return sourceStat(mount, "title"); }

bool IcecastServer::hasSource(const std::string& mount) const
{
    auto doc = statusJson();
    return doc && doc->find("\"listenurl\":\"" + url(mount) + "\"") != std::string::npos;
}

void IcecastServer::stop()
{
    // Signal 15 is SIGTERM; nothing happens when no process was ever started.
    if (proc_) proc_->stop(15, 5000);
}

std::string IcecastServer::errorLog() const
{
    // Any exception from reading the log, for instance before Icecast has created it, gives an
    // empty string, so start can always append it to its error message.
    try {
        return readFile(dir_.file("log/error.log"));
    } catch (...) {
        return {};
    }
}

}  // namespace enginetest
