// Runs the real executable as a child process and watches what it writes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarny::test {

class ChildProcess {
  public:
    // Starts `program` with `args`; `env` entries ("NAME=value") are added to this process's
    // environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {});
    ~ChildProcess();  // kills the child if it still runs

    std::string out();  // everything written to standard output so far
    std::string err();  // everything written to standard error so far
    // Waits until standard output contains `text`; true when it did in time.
    bool wait_for_out(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_for_err(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void signal(int signo);
    // The exit status, or nothing when the child did not end in time. -N: ended by signal N.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int pid() const { return pid_; }

  private:
    bool wait_for(const std::function<std::string()>& read, const std::string& text,
                  std::chrono::milliseconds timeout);
    int pid_ = -1;
    std::optional<int> status_;
    struct Pipes;
    std::shared_ptr<Pipes> pipes_;
    std::thread reader_;
};

// A loopback TCP port that was free a moment ago.
unsigned short free_port();
// Writes `content` to a new file in the test's temporary folder and returns its path.
std::string write_temp_file(const std::string& name, const std::string& content);

}  // namespace tarny::test
