#include "ws_client/tls.hpp"

#include <gtest/gtest.h>

namespace tarvelo::tls {
namespace {

TEST(TlsContext, BuiltInRootsAreLoaded) {
  auto context = builtin_client_context();
  ASSERT_TRUE(context) << context.error();
  // Debian's bundle holds well over a hundred public roots.
  EXPECT_GT(trusted_count(**context), 100u);
  EXPECT_EQ(*builtin_client_context(), *context); // one context for the process
}

TEST(TlsContext, ABundleWithoutCertificatesIsRefused) {
  auto context = make_client_context("not a certificate");
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(), "no root certificate could be read");
}

} // namespace
} // namespace tarvelo::tls
