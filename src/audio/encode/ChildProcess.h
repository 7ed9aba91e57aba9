// A child process with pipes on its standard input, output and error, started
// from a command line without a shell.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

namespace audio {

// Splits a command line into words: blanks separate, double quotes group
// ("a b" is one word, "" an empty one), a backslash before a quote escapes it.
std::vector<std::string> splitCommandLine(const std::string& line);

// The executable's folder, without a trailing "/".
std::string programFolder();

// Where a program named on a command line is run from: a name with a "/" as
// it stands; otherwise the program folder's file of that name when it exists
// and is executable, else the first match on PATH. Empty when none is found.
std::string resolveProgram(const std::string& name);

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv (argv[0] resolved with resolveProgram). False when it cannot
    // be found or started. The pipes are non-inheritable on our side, and the
    // child starts with default signal handling and an empty signal mask.
    bool start(const std::vector<std::string>& argv);

    pid_t pid() const { return pid_; }
    int stdinFd() const { return in_; }
    int stdoutFd() const { return out_; }
    int stderrFd() const { return err_; }
    void closeStdin();

    // Reaps the child if it has ended; true once reaped (then exitStatus()).
    // Thread-safe, as is terminate(): a signal never goes to a reaped pid.
    bool tryReap();
    // Ends the child: waits up to graceMs after closing its input, then
    // SIGTERM, then SIGKILL, and reaps it. Safe to call more than once.
    void terminate(int graceMs);
    int exitStatus() const { return status_; }
    // Closes our ends of the pipes (after the threads that use them ended).
    void closePipes();

private:
    bool signal(int sig);

    std::mutex mutex_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int in_ = -1, out_ = -1, err_ = -1;
};

}  // namespace audio
