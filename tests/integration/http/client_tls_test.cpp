// TLS against loopback servers whose certificates the test makes with the openssl tool.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>

#include "http/client.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

namespace {

// Set once per suite in SetUpTestSuite and read by every test for the certificate and key paths.
fs::path g_dir;

// Output is discarded so openssl noise stays out of the test log. Because ASSERT in a void helper
// only returns from the helper, setup carries on to the next command after a failure.
void sh(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

// Serves one HTTPS request with the given certificate, then ends.
class TlsServer {
 public:
  // Members build in declaration order, so `acceptor_` is already bound to a free loopback port
  // before the body starts the thread.
  TlsServer(const fs::path& cert, const fs::path& key) : ctx_(asio::ssl::context::tls_server) {
    ctx_.use_certificate_chain_file(cert.string());
    ctx_.use_private_key_file(key.string(), asio::ssl::context::pem);
    thread_ = std::thread([this] {
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s);
      beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(s)), ctx_);
      // The five-second expiry bounds each server operation, so a client that stalls cannot keep
      // `join` waiting forever.
      beast::get_lowest_layer(stream).expires_after(5s);
      beast::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      // When the client rejects the certificate, the handshake fails here and the thread ends
      // without answering.
      if (ec) return;
      beast::flat_buffer buf;
      beast::http::request<beast::http::string_body> req;
      beast::http::read(stream, buf, req, ec);
      if (ec) return;
      // 11 selects HTTP/1.1, and `prepare_payload` sets Content-Length from the body.
      beast::http::response<beast::http::string_body> res{beast::http::status::ok, 11};
      res.body() = "secure hello";
      res.prepare_payload();
      beast::http::write(stream, res, ec);
      stream.shutdown(ec);
    });
  }
  ~TlsServer() { thread_.join(); }
  std::string url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread_;
};

// Sets no trust options of its own, so certificate checks rely on the process trust store set up
// in SetUpTestSuite.
vesk::http::ClientResult get(const std::string& url) {
  asio::io_context io;
  vesk::http::ClientOptions o;
  o.timeout = 5s;
  vesk::http::Client client(io.get_executor(), o);
  auto fut = asio::co_spawn(io, client.get(url), asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace

class ClientTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps concurrent test runs from sharing a directory.
    g_dir = fs::temp_directory_path() / ("vesk-tls-" + std::to_string(::getpid()));
    fs::create_directories(g_dir);
    auto d = g_dir.string();
    // P-256 EC keys, written unencrypted by `-nodes`, so the server can load them without a
    // passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    sh("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=VeskTestCA");
    sh("openssl req" + ec + " -keyout " + d + "/srv.key -out " + d + "/srv.csr -subj /CN=localhost");
    std::ofstream(g_dir / "san.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    sh("openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
       d + "/srv.pem -days 2 -extfile " + d + "/san.ext");
    // Carries the right names but is not signed by the test CA, so verification fails on trust
    // rather than on name.
    sh("openssl req -x509" + ec + " -keyout " + d + "/self.key -out " + d + "/self.pem -days 2 -subj /CN=localhost" +
       " -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
    // Signed by the trusted CA, but it names only `elsewhere.test`, so a client asking for
    // `localhost` fails the host-name check.
    sh("openssl req" + ec + " -keyout " + d + "/other.key -out " + d + "/other.csr -subj /CN=elsewhere.test");
    std::ofstream(g_dir / "other.ext") << "subjectAltName=DNS:elsewhere.test\n";
    sh("openssl x509 -req -in " + d + "/other.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
       d + "/other.pem -days 2 -extfile " + d + "/other.ext");
    // The process trust store is made once, on first use: point it at the test CA first.
    ::setenv("SSL_CERT_FILE", (g_dir / "ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(g_dir); }
};

TEST_F(ClientTls, TrustedCertificateSucceeds) {
  // Each `TlsServer` serves one request and then ends, so every host gets a new server.
  for (std::string host : {"localhost", "127.0.0.1"}) {
    TlsServer server(g_dir / "srv.pem", g_dir / "srv.key");
    auto r = get(server.url(host));
    ASSERT_TRUE(r.ok()) << host << ": " << r.failure().message;
    EXPECT_EQ(r->body, "secure hello");
  }
}

TEST_F(ClientTls, UntrustedOrMismatchedCertificateFails) {
  struct Case {
    std::string cert;
    std::string why;
  };
  for (const auto& c : std::vector<Case>{{"self", "self-signed, not in the trust store"},
                                         {"other", "trusted CA but another host name"}}) {
    TlsServer server(g_dir / (c.cert + ".pem"), g_dir / (c.cert + ".key"));
    auto r = get(server.url("localhost"));
    ASSERT_FALSE(r.ok()) << c.why;
    // Both a trust failure and a name mismatch are reported as `connection` failures whose message
    // mentions TLS.
    EXPECT_EQ(r.failure().kind, vesk::http::FailureKind::connection) << c.why;
    EXPECT_NE(r.failure().message.find("TLS"), std::string::npos) << r.failure().message;
  }
}
