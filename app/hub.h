// The registry of open browser connections and the only way to send to them. A broadcast
// hands the same immutable message to every connection under the hub's lock; connections
// queue it and write it on their own I/O threads, so no network I/O happens under the lock
// and every connection sees broadcasts in the order they took it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tarny {

using Message = std::shared_ptr<const std::string>;

// A connection as the hub sees it.
class HubClient {
  public:
    virtual ~HubClient() = default;
    // Queues `message` as one text message; must not block or do I/O on the caller's thread.
    virtual void deliver(Message message) = 0;
    // Closes the network link at once, without a close frame.
    virtual void close_link() = 0;
    // The server's own address on this connection, "host:port".
    virtual std::string local_address() const = 0;
};

class Hub {
  public:
    void f_Hub_Register(const std::shared_ptr<HubClient>& conn);
    void f_Hub_Unregister(const std::shared_ptr<HubClient>& conn);
    void f_Hub_Broadcast(std::string message);
    void f_Hub_Broadcast(const Message& message);
    size_t client_count();

  private:
    std::mutex mutex_;
    // The hub refers to connections but does not own them: each belongs to its endpoint.
    std::map<HubClient*, std::weak_ptr<HubClient>> clients_;
};

extern Hub hub;

}  // namespace tarny
