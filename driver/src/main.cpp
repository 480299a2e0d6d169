// Process entry: the runtime, then the service's main task on the main thread.
#include "hooks/time_seams.hpp"
#include "logging/logging.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop.hpp"
#include "service.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A standard descriptor that was closed by the parent would otherwise be handed to the
// next file or socket the service opens, and log lines would go into it.
void keep_standard_descriptors_taken() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

} // namespace

int main() {
  namespace rt = tarvelo::rt;
  // A closed standard output or a peer that went away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread and any limit exists, and from the real environment only: a .env
  // file that the configuration applies later cannot shorten a wait.
  tarvelo::hooks::install_time_seams(
      tarvelo::hooks::read_time_seams([](const char *name) { return std::getenv(name); }));
  keep_standard_descriptors_taken();
  // The log's queued lines go out before a stop's text on standard error.
  rt::set_before_stop(&tarvelo::log::flush);

  const auto workers =
      rt::worker_count(std::getenv(rt::WORKER_THREADS_SETTING), rt::available_processors());
  if (!workers)
    rt::stop_for_failure(workers.error());

  auto runtime = rt::Runtime::build(*workers);
  if (!runtime)
    rt::stop_for_failure("Failed building the Runtime: " + runtime.error());

  if (auto ended = runtime->block_on(tarvelo::run_service()); !ended)
    rt::stop_for_failure("The service's main task failed: " + ended.error());
  return 0;
}
