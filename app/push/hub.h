// The registry of open browser connections and the only way to send to them. A broadcast
// hands the same immutable message to every connection under the hub's lock; connections
// queue it and write it on their own I/O threads, so no network I/O happens under the lock
// and every connection sees broadcasts in the order they took it.
#pragma once

#include "push/message.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarny {

// A connection as the hub sees it.
class HubClient {
  public:
    virtual ~HubClient() = default;
    // Queues `message` as one text message; must not block or do I/O on the caller's thread.
    virtual void deliver(Message message, Delivery delivery) = 0;
    // Queues several messages at once, in order; the same rules as `deliver` apply.
    virtual void deliver_all(const std::shared_ptr<const std::vector<Outgoing>>& messages) {
        for (const auto& m : *messages)
            deliver(m.message, m.delivery);
    }
    // Closes the network link at once, without a close frame.
    virtual void close_link() = 0;
    // The server's own address on this connection, "host:port".
    virtual std::string local_address() const = 0;
};

class Hub {
  public:
    // While a Batch lives, broadcasts made on its thread are collected and, when it ends,
    // handed to each connection together: the connection then writes them back to back, and
    // the kernel sends them in a few packets instead of one per message.
    class Batch {
      public:
        explicit Batch(Hub& hub);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

      private:
        Hub& hub_;
        std::vector<Outgoing> collected_;
        Batch* outer_;
        friend class Hub;
    };

    // Adds `conn` (once, however often it comes) and logs the server's side of it.
    void f_Hub_Register(const std::shared_ptr<HubClient>& conn);
    // Removes `conn` if present and closes its network link at once.
    void f_Hub_Unregister(const std::shared_ptr<HubClient>& conn);
    // Hands `message` to every registered connection, or to this thread's open batch.
    void f_Hub_Broadcast(std::string message, Delivery delivery = Delivery::kEvery);
    void f_Hub_Broadcast(const Message& message, Delivery delivery = Delivery::kEvery);
    size_t client_count();

  private:
    void deliver_to_all(const std::shared_ptr<const std::vector<Outgoing>>& messages);
    // Calls `visit` for every live connection under the lock, dropping those that are gone.
    template <class Visit>
    void for_each_client(Visit visit);

    std::mutex mutex_;
    // The hub refers to connections but does not own them: each belongs to its endpoint.
    std::map<HubClient*, std::weak_ptr<HubClient>> clients_;
};

// The one hub of the process: made before the server starts, never torn down.
extern Hub hub;

}  // namespace tarny
