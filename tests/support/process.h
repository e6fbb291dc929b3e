// Runs a program (the real executable, the benchmark's load client or its peer) as a child
// process and watches what it writes.
#pragma once

#include "support/ports.h"  // free_port, for the port the child is told to listen on

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarny::test {

class ChildProcess {
  public:
    // Starts `program` with `args`; `env` entries ("NAME=value") are added to this process's
    // environment; throws when it cannot start. With a `log_path`, everything the child
    // writes is also appended to that file as it arrives.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}, const std::string& log_path = "");
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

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
    // Asks the child to end (SIGTERM) and kills it if it has not ended after `grace`; returns
    // its exit status as wait_exit does.
    std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(8));
    int pid() const { return pid_; }

  private:
    enum Stream { kOut, kErr };
    std::string text_of(Stream stream);
    bool wait_for(Stream stream, const std::string& text, std::chrono::milliseconds timeout);

    int pid_ = -1;
    std::optional<int> status_;
    struct Pipes;
    std::shared_ptr<Pipes> pipes_;
    std::thread reader_;
};

// Writes `content` to a new file `name` in a temporary folder of this process's own, which
// goes when the process ends, and returns its path.
std::string write_temp_file(const std::string& name, const std::string& content);

}  // namespace tarny::test
