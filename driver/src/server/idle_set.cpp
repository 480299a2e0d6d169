#include "server/idle_set.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <utility>

#include <sys/epoll.h>
#include <unistd.h>

namespace tarvelo::server {

namespace asio = boost::asio;

asio::execution_context::id IdleSet::id;

namespace {
// Events taken from the queue at once; a full take is followed by another.
constexpr int EVENTS_PER_TAKE = 64;

// A waiter handed over to a posted wake-up: dropped if the loop ends before it runs.
class Handed {
public:
  explicit Handed(IdleSet::Waiter *waiter) : waiter_(waiter) {}
  Handed(Handed &&other) noexcept : waiter_(std::exchange(other.waiter_, nullptr)) {}
  Handed &operator=(Handed &&) = delete;
  ~Handed() {
    if (waiter_)
      waiter_->dropped();
  }
  void operator()() { std::exchange(waiter_, nullptr)->woken({}); }

private:
  IdleSet::Waiter *waiter_;
};
} // namespace

IdleSet::IdleSet(asio::execution_context &context) : asio::execution_context::service(context) {
  queue_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (queue_fd_ < 0)
    return;
  boost::system::error_code error;
  queue_ =
      std::make_unique<asio::posix::stream_descriptor>(static_cast<asio::io_context &>(context));
  queue_->assign(queue_fd_, error);
  if (error) {
    queue_.reset();
    ::close(queue_fd_);
    queue_fd_ = -1;
  }
}

// Every connection has left by now: the loop's shutdown destroyed what held them.
IdleSet::~IdleSet() { members_.clear(); }

IdleSet *IdleSet::of(const asio::any_io_executor &executor) {
  const auto *own = executor.target<asio::io_context::executor_type>();
  if (own == nullptr)
    return nullptr;
  auto &set = asio::use_service<IdleSet>(own->context());
  return set.queue_fd_ >= 0 ? &set : nullptr;
}

IdleSet::Member *IdleSet::join(int socket_fd) {
  auto member = std::make_unique<Member>();
  member->set = this;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.ptr = member.get();
  if (queue_fd_ < 0 || ::epoll_ctl(queue_fd_, EPOLL_CTL_ADD, socket_fd, &event) != 0)
    return nullptr;
  if (!watching_)
    watch();
  members_.push_back(*member);
  return member.release();
}

void IdleSet::leave(Member *member) {
  // The socket closes right after, which takes it out of the queue; only events already
  // taken may still name the member.
  IdleSet &set = *member->set;
  set.members_.erase(set.members_.iterator_to(*member));
  member->gone = true;
  member->waiting = nullptr;
  if (set.in_events_)
    set.left_.emplace_back(member);
  else
    delete member;
}

void IdleSet::wait(Member *member, Waiter *waiter) {
  if (!member->ready) {
    member->waiting = waiter;
    return;
  }
  // Bytes may have come while the connection was busy, their edge already past.
  asio::post(member->set->queue_->get_executor(), Handed(waiter));
}

void IdleSet::cancel(Member *member) {
  if (Waiter *waiter = std::exchange(member->waiting, nullptr))
    waiter->woken(asio::error::operation_aborted);
}

void IdleSet::watch() {
  watching_ = true;
  queue_->async_wait(asio::posix::stream_descriptor::wait_read,
                     [this](const boost::system::error_code &error) {
                       if (error) {
                         watching_ = false;
                         return;
                       }
                       on_events();
                       watch();
                     });
}

void IdleSet::on_events() {
  std::array<epoll_event, EVENTS_PER_TAKE> events;
  in_events_ = true;
  for (;;) {
    const int taken = ::epoll_wait(queue_fd_, events.data(), EVENTS_PER_TAKE, 0);
    for (int i = 0; i < taken; ++i) {
      auto *member = static_cast<Member *>(events[i].data.ptr);
      if (member->gone)
        continue;
      member->ready = true; // until a read finds the socket empty
      if (Waiter *waiter = std::exchange(member->waiting, nullptr))
        waiter->woken({});
    }
    if (taken < EVENTS_PER_TAKE)
      break;
  }
  in_events_ = false;
  left_.clear();
}

void IdleSet::shutdown() {
  std::vector<Waiter *> waiting;
  for (Member &member : members_)
    if (Waiter *waiter = std::exchange(member.waiting, nullptr))
      waiting.push_back(waiter);
  for (Waiter *waiter : waiting)
    waiter->dropped(); // each leaves the set as it goes
  if (queue_) {
    boost::system::error_code ignored;
    queue_->close(ignored);
  }
  queue_fd_ = -1;
}

} // namespace tarvelo::server
