// The bridge server's memory under peers that send large requests and never read the
// answers: 48 peers each send one whole 8 MiB echo request to a server with the
// default limits (a 64 MiB budget) and keep their connections open without reading;
// then they all leave.
//
//   bridge_memory_bench
//
// Reports the process's resident memory: its most above the start while the peers
// were there (rss_growth_MiB, against bound_MiB: the budget plus 64 KiB a connection),
// and above the start 15 s after they left (rss_after_MiB); the most the server's
// budget counted held (held_MiB); and how many peers were answered (answered). One iteration: the figures are the
// point, not the time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/server.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPeers = 48;
constexpr std::size_t kBody = std::size_t{8} << 20;
constexpr double kMiB = 1024.0 * 1024.0;

// The process's resident memory, in bytes.
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A connected peer that sends the whole request (or until the server closes) and then
// only holds its end open.
int peerSending(std::uint16_t port, const bridge::Data& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // refused and closed by the server
    sent += static_cast<std::size_t>(n);
  }
  return fd;
}

void BM_BridgeUnreadEchoes(benchmark::State& state) {
  std::atomic<int> answered{0};
  for (auto _ : state) {
    const bridge::Data request = bridge::Protocol::writeRequest("echo", std::string(kBody, 'e'));
    bridge::PBServer server(
        0,
        [&](const std::string&, const bridge::Json& payload) -> std::expected<bridge::Json, std::string> {
          ++answered;
          return payload;
        },
        "127.0.0.1");
    if (!server.start()) {
      state.SkipWithError("the server did not start");
      return;
    }
    const std::uint16_t port = server.localPort().value();
    const std::size_t start = residentBytes();

    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> peak{start};
    std::atomic<std::size_t> heldPeak{0};
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak.load(), residentBytes());
        heldPeak = std::max(heldPeak.load(), server.bytesHeld());
        std::this_thread::sleep_for(2ms);
      }
    });
    std::vector<int> peers(kPeers, -1);
    {
      std::vector<std::thread> senders;
      for (std::size_t i = 0; i < kPeers; ++i) senders.emplace_back([&, i] { peers[i] = peerSending(port, request); });
      for (auto& sender : senders) sender.join();
    }
    // Every request is in, answered or refused; the answers wait for their peers.
    std::this_thread::sleep_for(2s);
    sampling = false;
    sampler.join();
    for (const int fd : peers) {
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(15s);
    const std::size_t after = residentBytes();
    server.stop();

    state.counters["rss_growth_MiB"] = static_cast<double>(peak.load() - start) / kMiB;
    state.counters["bound_MiB"] = static_cast<double>(bridge::ServerLimits{}.requestBudget + kPeers * 64 * 1024) / kMiB;
    state.counters["rss_after_MiB"] = (static_cast<double>(after) - static_cast<double>(start)) / kMiB;
    state.counters["answered"] = answered.load();
    state.counters["held_MiB"] = static_cast<double>(heldPeak.load()) / kMiB;
  }
}
BENCHMARK(BM_BridgeUnreadEchoes)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
