/*
 * Starts an external program without a shell, with its standard input, output and error on pipes
 * whose parent ends the ChildProcess keeps, and later ends and reaps it. splitCommandLine turns a
 * command string into argv, and resolveProgram finds argv[0] in the executable's own folder or on
 * PATH before start spawns it. tryReap, signal and terminate share pid_, reaped_ and status_ under
 * mutex_, so a signal is not sent once the pid has been reaped. The destructor ends the child with
 * no grace period and then closes the pipe ends.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace audio {

std::vector<std::string> splitCommandLine(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // A backslash-quote pair adds a literal quote, inside quotes or not; any other backslash
        // is kept as an ordinary character, so a\"b gives a"b.
        if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
            word += '"';
            inWord = true;
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
            // Marking the word as started on a quote is what makes "" produce an empty word.
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
            // Runs of blanks give no empty words, because inWord is already false after the first
            // blank.
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

std::string programFolder()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    // readlink writes no terminator, so the string is built from exactly n bytes.
    std::string path(buf, std::size_t(n));
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // An executable in the root folder gives "", so callers that append "/" + name get "/name".
    if (slash == 0) return "";
    return path.substr(0, slash);
}

namespace {
bool isExecutableFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

std::string resolveProgram(const std::string& name)
{
    if (name.empty()) return {};
    // A name with a slash is not searched for; it is only checked as given, relative to the
    // current directory or absolute.
    if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : std::string();
    std::string local = programFolder() + "/" + name;
    if (isExecutableFile(local)) return local;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        // An empty PATH entry stands for the current directory. With PATH "/bin:", "/bin" is tried
        // first; then start equals the size, so the loop runs once more with the empty entry and
        // tries ".".
        std::string candidate = end > start ? dirs.substr(start, end - start) : std::string(".");
        candidate.append(1, '/').append(name);
        if (isExecutableFile(candidate)) return candidate;
        start = end + 1;
    }
    return {};
}

ChildProcess::~ChildProcess()
{
    // With a grace of 0, the child gets SIGTERM at once, then 300 ms to exit before SIGKILL.
    terminate(0);
    closePipes();
}

bool ChildProcess::start(const std::vector<std::string>& argv)
{
    if (argv.empty()) return false;
    const std::string exe = resolveProgram(argv[0]);
    if (exe.empty()) return false;

    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            if (fd >= 0) ::close(fd);
    };
    // Every end is close-on-exec; the dup2 actions give the child its descriptors 0 to 2 without
    // that flag.
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        closeAll();
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // Nothing else of ours goes to the child, whoever forgot close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // Our threads block or ignore SIGPIPE; the child gets the defaults back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    // The child's argv[0] is the resolved path, not the name as typed.
    args.push_back(const_cast<char*>(exe.c_str()));
    for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // Setting these to -1 keeps closeAll from closing them again. While the parent holds the
    // child's ends, reading out_ would never reach end of file.
    inPipe[0] = outPipe[1] = errPipe[1] = -1;
    if (rc != 0) {
        closeAll();
        return false;
    }
    pid_ = pid;
    reaped_ = false;
    in_ = inPipe[1];
    out_ = outPipe[0];
    err_ = errPipe[0];
    return true;
}

void ChildProcess::closeStdin()
{
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
}

bool ChildProcess::tryReap()
{
    std::lock_guard lock(mutex_);
    if (pid_ <= 0 || reaped_) return true;
    int status = 0;
    pid_t w;
    do {
        w = ::waitpid(pid_, &status, WNOHANG);
    } while (w < 0 && errno == EINTR);
    // ECHILD means there is no child left to wait for, so it counts as reaped; status_ then keeps
    // the 0 set above. A result of 0 means the child is still running.
    if (w == pid_ || (w < 0 && errno == ECHILD)) {
        reaped_ = true;
        status_ = status;
        return true;
    }
    return false;
}

bool ChildProcess::signal(int sig)
{
    std::lock_guard lock(mutex_);
    if (pid_ <= 0 || reaped_) return false;
    ::kill(pid_, sig);
    return true;
}

void ChildProcess::terminate(int graceMs)
{
    if (tryReap()) return;
    auto waitFor = [&](int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (tryReap()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    // With terminate(1000): checks every 5 ms for up to 1 s, then SIGTERM and 300 ms more, then
    // SIGKILL, polling every 2 ms until reaped. If signal fails, the child is already reaped.
    if (graceMs > 0 && waitFor(graceMs)) return;
    if (!signal(SIGTERM) || waitFor(300)) return;
    signal(SIGKILL);
    while (!tryReap()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void ChildProcess::closePipes()
{
    closeStdin();
    // Each descriptor is closed only if it is open, so a second call does nothing.
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    out_ = err_ = -1;
}

}  // namespace audio
