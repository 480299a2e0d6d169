#include "ws_client/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <optional>

namespace tarvelo::tls {
namespace {

std::string last_openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  return text;
}

} // namespace

std::expected<boost::asio::ssl::context, std::string>
make_client_context(std::string_view roots_pem) {
  // Built on the raw handle rather than through asio's context constructor, which throws.
  SSL_CTX *handle = SSL_CTX_new(TLS_client_method());
  if (handle == nullptr)
    return std::unexpected(last_openssl_error("SSL_CTX_new"));
  boost::asio::ssl::context context(handle);
  SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
  SSL_CTX_set_verify(handle, SSL_VERIFY_PEER, nullptr);

  // A fresh context starts with an empty store and never looks at the system's paths,
  // because SSL_CTX_set_default_verify_paths is not called.
  X509_STORE *store = SSL_CTX_get_cert_store(handle);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(roots_pem.data(), static_cast<int>(roots_pem.size())), &BIO_free);
  if (!bio)
    return std::unexpected(last_openssl_error("BIO_new_mem_buf"));
  std::size_t added = 0;
  while (X509 *cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1)
      ++added;
    X509_free(cert);
  }
  // The loop ends on the "no start line" of the end of the bundle; that is not a failure.
  ERR_clear_error();
  if (added == 0)
    return std::unexpected(std::string("no root certificate could be read"));
  return context;
}

std::expected<boost::asio::ssl::context *, std::string> builtin_client_context() {
  static std::once_flag once;
  static std::optional<std::expected<boost::asio::ssl::context, std::string>> made;
  std::call_once(once, [] {
    made.emplace(make_client_context(std::string_view(
        reinterpret_cast<const char *>(BUILTIN_ROOTS_PEM), BUILTIN_ROOTS_PEM_LEN)));
  });
  if (!*made)
    return std::unexpected(made->error());
  return &**made;
}

std::size_t trusted_count(boost::asio::ssl::context &context) {
  X509_STORE *store = SSL_CTX_get_cert_store(context.native_handle());
  STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(store);
  std::size_t count = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509)
      ++count;
  return count;
}

} // namespace tarvelo::tls
