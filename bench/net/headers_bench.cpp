// What a response's header block costs the transport: 12,000 folded continuation lines of one
// field (about 300 KB, inside libcurl's header cap) next to the same bytes as a body. The CPU
// column is the calling thread's, which runs the transfer and the header callback; the folded
// block must cost about what its bytes cost (a rebuild of the value or of the field list per
// line made it quadratic: many seconds for this block).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "net/http.h"

namespace {

// Answers every request on every connection with `answer`, from a thread of its own.
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    (void)::listen(fd_, 16);
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void Serve() {
    while (Readable(fd_)) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string buf;
      char chunk[4096];
      while (Readable(c)) {
        const ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
          buf.erase(0, end + 4);
          for (size_t sent = 0; sent < answer_.size();) {
            const ssize_t w = ::send(c, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) break;
            sent += static_cast<size_t>(w);
          }
        }
      }
      ::close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr int kLines = 12000;
const std::string kPiece = " folded-value-piece-x";  // 21 bytes, plus the line break

void Run(benchmark::State& state, const std::string& answer, size_t want_value) {
  CannedServer server(answer);
  net::HTTPClient client;
  net::Request req;
  req.host = server.host();
  req.target = "/";
  for (auto _ : state) {
    auto resp = client.Do(req);
    if (!resp) {
      state.SkipWithError(resp.error().message().c_str());
      return;
    }
    const auto& f = resp->headers.fields();
    if (want_value > 0 && (f.empty() || f.front().second.size() != want_value)) {
      state.SkipWithError("the folded value did not arrive whole");
      return;
    }
    benchmark::DoNotOptimize(resp->body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
}

void BM_FoldedHeaderLines(benchmark::State& state) {
  std::string answer = "HTTP/1.1 200 OK\r\nX-Folded: start";
  for (int i = 0; i < kLines; ++i) answer += "\r\n" + kPiece;
  answer += "\r\nContent-Length: 0\r\n\r\n";
  // "start" and each piece after one blank (its own leading blank is trimmed).
  Run(state, answer, 5 + kLines * kPiece.size());
}
BENCHMARK(BM_FoldedHeaderLines)->Unit(benchmark::kMillisecond);

// The baseline: the same number of bytes as a body.
void BM_SameBytesAsABody(benchmark::State& state) {
  const std::string body(kLines * (kPiece.size() + 2), 'b');
  Run(state, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 0);
}
BENCHMARK(BM_SameBytesAsABody)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
