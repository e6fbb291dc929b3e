/*
 * Starts a program with its standard output and error on pipes, collects what it writes on a
 * separate thread, and reaps it. The reader thread appends to the text in Pipes under a mutex and
 * announces each addition; the text getters and the waiting calls take the same mutex. status_ is
 * filled once waitpid has collected the child, and later calls answer from it. The destructor ends
 * a child that has no status yet, wakes the reader through stop_fd and joins it. The helper at the
 * end writes files into a folder that lasts as long as this process.
 */
#include "support/process.h"

#include "support/wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace tarny::test {

// Shared by the ChildProcess and its reader thread; the last of them to let go closes the
// descriptors. The descriptors are set before the thread starts and stay as they are, so only
// `text` and `drained` need the mutex.
struct ChildProcess::Pipes {
    int fds[2] = {-1, -1};  // the read ends of standard output and standard error
    int stop_fd[2] = {-1, -1};
    int log_fd = -1;
    std::mutex mutex;
    std::condition_variable changed;  // more text arrived, or both streams ended
    std::string text[2];
    bool drained = false;  // both streams reached their end

    // Reads both streams of the child until they end or `stop_fd` turns readable.
    void read() {
        pollfd polled[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {stop_fd[0], POLLIN, 0}};
        int open_streams = 2;
        while (open_streams > 0) {
            if (poll(polled, 3, -1) < 0) continue;
            // Leaves without setting `drained`. This is the way out when a grandchild still holds
            // the write ends open, as the streams then do not end with the child.
            if (polled[2].revents) return;
            for (int i = 0; i < 2; ++i) {
                if (polled[i].fd < 0 || !polled[i].revents) continue;
                char buffer[65536];
                ssize_t n = ::read(polled[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    // poll skips an entry with a negative descriptor, so an ended stream no longer
                    // wakes the loop; `fds` keeps the number for the destructor to close.
                    polled[i].fd = -1;
                    --open_streams;
                    continue;
                }
                // The log comes first, so that whoever is woken by this text can already look for
                // it there.
                if (log_fd >= 0) {
                    [[maybe_unused]] auto written = write(log_fd, buffer, static_cast<size_t>(n));
                }
                std::lock_guard lock(mutex);
                text[i].append(buffer, static_cast<size_t>(n));
                changed.notify_all();
            }
        }
        std::lock_guard lock(mutex);
        drained = true;
        changed.notify_all();
    }

    ~Pipes() {
        for (int fd : {fds[0], fds[1], stop_fd[0], stop_fd[1], log_fd})
            if (fd >= 0) close(fd);
    }
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& log_path)
    : pipes_(std::make_shared<Pipes>()) {
    if (!log_path.empty()) {
        pipes_->log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (pipes_->log_fd < 0) throw std::runtime_error("cannot open " + log_path);
    }
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of programs started later; a write end left open
    // in one of them would hold back the end of the stream.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        pipe2(pipes_->stop_fd, O_CLOEXEC) != 0) {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0) close(fd);
        throw std::runtime_error("pipe failed");
    }
    // From here on Pipes owns the read ends and closes them even if the constructor throws.
    pipes_->fds[0] = out_pipe[0];
    pipes_->fds[1] = err_pipe[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 gives the copies without the close-on-exec flag, so descriptors 1 and 2 survive into
    // the program while the originals close.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The child starts with no signal blocked, whatever the test process does.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        environment.emplace_back(*e);
    environment.insert(environment.end(), env.begin(), env.end());
    // These hold pointers into the strings of `environment` and `all_args`, so each of those must
    // be complete before the first pointer is taken: growing it could move the strings.
    std::vector<char*> envp, argv;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all_args = {program};
    all_args.insert(all_args.end(), args.begin(), args.end());
    for (auto& a : all_args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's write ends have to go, or the reader would not see the end of the streams when
    // the child exits.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // posix_spawn returns the error number instead of setting errno. It is looked at only after
    // the clean-up above, which success and failure both need.
    if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + strerror(rc));

    // Started last, since an exception after this point would destroy a thread that is still
    // joinable. The lambda keeps its own reference to Pipes and does not touch `this`.
    reader_ = std::thread([pipes = pipes_] { pipes->read(); });
}

ChildProcess::~ChildProcess() {
    // No status may also mean that the child ended and was not waited for; the kill then changes
    // nothing and wait_exit collects it.
    if (!status_) {
        kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }
    char stop = 1;
    [[maybe_unused]] auto n = write(pipes_->stop_fd[1], &stop, 1);
    reader_.join();
}

std::string ChildProcess::text_of(Stream stream) {
    std::lock_guard lock(pipes_->mutex);
    return pipes_->text[stream];
}

std::string ChildProcess::out() {
    return text_of(kOut);
}

std::string ChildProcess::err() {
    return text_of(kErr);
}

bool ChildProcess::wait_for(Stream stream, const std::string& text,
                            std::chrono::milliseconds timeout) {
    std::unique_lock lock(pipes_->mutex);
    // Each wake-up searches only where a new match can start.
    std::size_t from = 0;
    // The condition is tested before the first sleep, so text that came earlier counts at once.
    return pipes_->changed.wait_for(lock, timeout, [&] {
        const std::string& all = pipes_->text[stream];
        if (all.find(text, from) != std::string::npos) return true;
        // With 8 characters read and 5 wanted, the places 0 to 3 are ruled out, so the next search
        // starts at 8 - 5 + 1 = 4, where a match may still be half arrived.
        if (all.size() >= text.size()) from = all.size() - text.size() + 1;
        return false;
    });
}

bool ChildProcess::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for(kOut, text, timeout);
}

bool ChildProcess::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for(kErr, text, timeout);
}

void ChildProcess::signal(int signo) {
    kill(pid_, signo);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    wait_until(
        [&] {
            int status = 0;
            // waitpid hands out a status only once, which is why it is kept in status_.
            if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
            // Exit codes are 0 to 255, which leaves the negative numbers free for signals: SIGKILL
            // gives -9.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return true;
        },
        timeout);
    // Everything the child wrote is read before its status is reported.
    if (status_) {
        std::unique_lock lock(pipes_->mutex);
        // Bounded, because a grandchild that inherited the pipes can keep them open after the
        // child is gone; the status is then returned all the same.
        pipes_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return pipes_->drained; });
    }
    return status_;
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace) {
    if (status_) return status_;
    signal(SIGTERM);
    if (auto status = wait_exit(grace)) return status;
    // SIGKILL cannot be caught or ignored, so a child that sat out the grace time ends here with
    // -9.
    signal(SIGKILL);
    return wait_exit();
}

namespace {

// A folder of this process's own in the temporary folder, removed when the process ends.
class TempFolder {
  public:
    TempFolder()
        : path_(std::filesystem::temp_directory_path() /
                ("tarny-tests-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        // The error_code form does not throw on a failed removal, as a destructor must not.
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace

std::string write_temp_file(const std::string& name, const std::string& content) {
    // Made on the first call and shared by later ones; being static, it is destroyed at normal
    // exit, which removes the files.
    static const TempFolder folder;
    std::filesystem::path path = folder.path() / name;
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the path is returned. A second call with the same name replaces the file.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
}

}  // namespace tarny::test
