#pragma once
// Waits for a worker loop's idle connections to become readable with no system call per
// wait. Asio's own readiness wait re-arms the socket in its event queue each time it starts,
// a system call as costly as the read it waits for. Here each connection's socket joins an
// edge-triggered event queue of the loop's own once, at its start, and leaves it as it
// closes; the queue's own readiness is awaited on the loop, once for all the connections
// that became readable together.
//
// For a loop that one thread runs: every call, and every wake-up, is on that thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <vector>

namespace tarvelo::server {

class IdleSet : public boost::asio::execution_context::service {
public:
  using key_type = IdleSet;
  static boost::asio::execution_context::id id;

  // What waits in the set, handed over to it while it waits.
  class Waiter {
  public:
    // Readable (no error), or its wait was cancelled (operation_aborted): the waiter is its
    // own again.
    virtual void woken(const boost::system::error_code &error) = 0;
    // The loop ends with the waiter still handed over: it is destroyed.
    virtual void dropped() = 0;

  protected:
    ~Waiter() = default;
  };

  // One socket in the set, from its start until it closes.
  struct Member : boost::intrusive::list_base_hook<> {
    IdleSet *set = nullptr;
    Waiter *waiting = nullptr;
    // Readiness came since the socket's last short read, or none was looked for yet.
    bool ready = true;
    bool gone = false;
  };

  explicit IdleSet(boost::asio::execution_context &context);
  ~IdleSet() override;

  // The set of the loop that `executor` runs on, when one thread runs it; else none (a
  // strand), and the caller waits through Asio.
  static IdleSet *of(const boost::asio::any_io_executor &executor);

  // Adds the socket; none when the system refuses, and the caller waits through Asio.
  Member *join(int socket_fd);
  // Just before the socket closes; the member is not used again.
  static void leave(Member *member);

  // Hands `waiter` over until its socket is readable; at once (posted) when readiness came
  // since the socket's last short read.
  static void wait(Member *member, Waiter *waiter);
  // A read found the socket empty for now.
  static void drained(Member *member) { member->ready = false; }
  // Ends a wait in progress with operation_aborted, the waiter woken from within this call.
  static void cancel(Member *member);

private:
  void shutdown() override;
  void watch();
  void on_events();

  int queue_fd_ = -1;
  std::unique_ptr<boost::asio::posix::stream_descriptor> queue_;
  bool watching_ = false;
  bool in_events_ = false;
  boost::intrusive::list<Member> members_;
  // Members that left while events naming them may still be looked at.
  std::vector<std::unique_ptr<Member>> left_;
};

} // namespace tarvelo::server
