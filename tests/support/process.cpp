#include "support/process.h"

#include "support/test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace tarny::test {

struct ChildProcess::Pipes {
    int out_fd = -1;
    int err_fd = -1;
    int stop_fd[2] = {-1, -1};
    std::mutex mutex;
    std::string out;
    std::string err;
    bool drained = false;  // both streams reached their end
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env)
    : pipes_(std::make_shared<Pipes>()) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        pipe2(pipes_->stop_fd, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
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
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + strerror(rc));
    pipes_->out_fd = out_pipe[0];
    pipes_->err_fd = err_pipe[0];

    reader_ = std::thread([pipes = pipes_] {
        pollfd fds[3] = {
            {pipes->out_fd, POLLIN, 0}, {pipes->err_fd, POLLIN, 0}, {pipes->stop_fd[0], POLLIN, 0}};
        int open_streams = 2;
        while (open_streams > 0) {
            if (poll(fds, 3, -1) < 0) continue;
            if (fds[2].revents) return;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !fds[i].revents) continue;
                char buf[65536];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    fds[i].fd = -1;
                    --open_streams;
                    continue;
                }
                std::lock_guard lock(pipes->mutex);
                (i == 0 ? pipes->out : pipes->err).append(buf, static_cast<size_t>(n));
            }
        }
        std::lock_guard lock(pipes->mutex);
        pipes->drained = true;
    });
}

ChildProcess::~ChildProcess() {
    if (!status_) {
        kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }
    char stop = 1;
    [[maybe_unused]] auto n = write(pipes_->stop_fd[1], &stop, 1);
    reader_.join();
    close(pipes_->out_fd);
    close(pipes_->err_fd);
    close(pipes_->stop_fd[0]);
    close(pipes_->stop_fd[1]);
}

std::string ChildProcess::out() {
    std::lock_guard lock(pipes_->mutex);
    return pipes_->out;
}

std::string ChildProcess::err() {
    std::lock_guard lock(pipes_->mutex);
    return pipes_->err;
}

bool ChildProcess::wait_for(const std::function<std::string()>& read, const std::string& text,
                            std::chrono::milliseconds timeout) {
    return wait_until([&] { return read().find(text) != std::string::npos; }, timeout);
}

bool ChildProcess::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for([this] { return out(); }, text, timeout);
}

bool ChildProcess::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for([this] { return err(); }, text, timeout);
}

void ChildProcess::signal(int signo) {
    kill(pid_, signo);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    wait_until(
        [&] {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return true;
        },
        timeout);
    // Everything the child wrote is read before its status is reported.
    if (status_) {
        wait_until([&] {
            std::lock_guard lock(pipes_->mutex);
            return pipes_->drained;
        });
    }
    return status_;
}

unsigned short free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

std::string write_temp_file(const std::string& name, const std::string& content) {
    std::string path = testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

}  // namespace tarny::test
