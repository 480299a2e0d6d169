// The service's route table, wired to the real handlers.
#include "config/config.hpp"
#include "server/body.hpp"
#include "server/handlers/info.hpp"
#include "server/handlers/invoice.hpp"
#include "server/health.hpp"
#include "server/http/host.hpp"
#include "server/router.hpp"

#include <memory>

namespace tarvelo::server {

namespace {
boost::asio::awaitable<Answer> bill_route(const Request &request) {
  // A body that read_json_bill cannot read returns its error as the answer and never reaches
  // handle_bill.
  auto bill = read_json_bill(request);
  if (!bill)
    co_return std::move(bill.error());
  co_return co_await handle_bill(std::move(*bill));
}

// A route whose answer loses nothing if it goes astray.
template <boost::asio::awaitable<Response> (*handle)()> Handler plain() {
  // The lambda captures nothing, because the handler is a template argument, and it ignores the
  // request.
  return [](const Request &) -> boost::asio::awaitable<Answer> { co_return co_await handle(); };
}
} // namespace

App build_app() {
  const Config &config = get_config();
  std::vector<Route> routes;
  // /health is fixed: it has no handler, and HealthBody writes its body from the config.
  routes.push_back({"/health", RouteMethod::Get, {}, std::make_shared<HealthBody>(config)});
  routes.push_back({"/check", RouteMethod::Get, plain<handle_check>()});
  routes.push_back({"/ports", RouteMethod::Get, plain<handle_ports>()});
  routes.push_back({"/info", RouteMethod::Get, plain<handle_info>()});
  routes.push_back({"/bill", RouteMethod::Post, bill_route});
  // A loopback listen host makes the app refuse requests naming foreign or malformed hosts.
  const HostRule host_rule =
      listens_on_loopback(config.driver_host) ? HostRule::Loopback : HostRule::Any;
  return App(std::move(routes), CorsPolicy::from_origins(config.driver_cors_origins), host_rule);
}

} // namespace tarvelo::server
