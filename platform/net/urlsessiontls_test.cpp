// https against a loopback TLS server (Python's, so that the client meets another implementation)
// whose certificate only the platform's TLS anchors file vouches for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/foundation/paths.h"
#include "platform/net/urlsession.h"
#include "testing/fixtures/testca.h"
#include "testing/support/testsupport.h"

extern char** environ;

namespace kiv::platform::net {
namespace {

namespace fs = std::filesystem;

constexpr char kServer[] = R"(
import functools, http.server, os, ssl, sys, threading
folder, cert, key = sys.argv[1:4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
handler.log_message = lambda *a: None
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
os._exit(0)
)";

// The server process: ends when the test closes its input.
class TlsServer {
 public:
  TlsServer(const fs::path& folder, const fs::path& cert, const fs::path& key) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = kServer;
    const std::string f = folder.string(), c = cert.string(), k = key.string();
    const char* argv[] = {"python3", "-c", script.c_str(), f.c_str(), c.c_str(), k.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      throw std::runtime_error("python3 cannot start");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') {
      line.push_back(ch);
    }
    ::close(out[0]);
    port_ = line;
  }
  ~TlsServer() {
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }
  bool started() const { return !port_.empty(); }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string port_;
};

TEST(UrlSessionTls, TrustsTheServerOnlyThroughTheAnchorsFile) {
  kiv::test::ScopedHome home;
  kiv::test::TempDir dir;
  const auto root =
      kiv::test::makeCertificate({.commonName = "Kiv Test TLS Root", .isCa = true, .keyIndex = 0}, nullptr);
  const auto server = kiv::test::makeCertificate(
      {.commonName = "127.0.0.1", .keyIndex = 1, .subjectAltName = "IP:127.0.0.1"}, &root);
  std::ofstream(dir / "cert.pem") << kiv::test::derToPem(server.der);
  std::ofstream(dir / "key.pem") << server.privateKeyPem;
  fs::create_directories(dir / "www");
  std::ofstream(dir / "www/manifest.json") << "{\"mac\":{}}";
  TlsServer tls(dir / "www", dir / "cert.pem", dir / "key.pem");
  ASSERT_TRUE(tls.started());

  const auto queue = dispatch::Queue::serial("tls-test");
  UrlSession session({}, queue);
  const auto load = [&](const std::string& url) {
    std::promise<std::pair<std::string, std::int64_t>> done;
    auto task = session.dataTask({url, {}}, [&](std::string body, auto, std::optional<UrlError> error) {
      done.set_value({body, error ? error->code : 0});
    });
    task->resume();
    return done.get_future().get();
  };
  // The system's authorities do not know this server.
  EXPECT_EQ(load(tls.url("/manifest.json")).second, kUrlErrorServerCertificateUntrusted);
  fs::create_directories(sysPath("/etc/kiv"));
  std::ofstream(sysPath("/etc/kiv/tls-anchors.pem")) << kiv::test::derToPem(root.der);
  const auto [body, code] = load(tls.url("/manifest.json"));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(body, "{\"mac\":{}}");
}

}  // namespace
}  // namespace kiv::platform::net
