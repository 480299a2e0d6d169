#include "service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

int main() {
  boost::asio::io_context main_context;
  boost::asio::co_spawn(main_context, tarvelo::run_service(), boost::asio::detached);
  main_context.run();
  return 0;
}
