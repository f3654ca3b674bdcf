// How fast TCP moves through our WireGuard tunnel, against the kernel's TCP through a
// wireguard-go client to the same peer, in the same run. Ours: `wg_connect`, then a stream
// from `open_tunnel_stream` (the path SSH uses) into the peer's namespace. The kernel's: a
// third namespace, linked to the peer's, whose wireguard-go interface the peer also accepts.
// Each way moves `HV_BENCH_MIB` MiB (default 256), the best of `HV_BENCH_REPS` runs
// (default 2): up into a sink behind the peer, down from a source behind it.
//
// Runs as root (namespaces, wireguard-go). The process lives in the tunnel tests' client
// namespace (see tests/fixtures/wg_peer.h), which reaches the peer by a veth link only.
// A figure is the bytes over the time from the connected stream to the far end having all
// of them (the sink's close for up, our end of stream for down), without the tunnel's start.
// HV_BENCH_SIDE=ours or =kernel runs one side alone (for profiling).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/application.h"
#include "bench_mode.h"
#include "stream_bench.h"
#include "fixtures/netns.h"
#include "fixtures/subprocess.h"
#include "fixtures/wg_peer.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/run_task.h"
#include "wg/route.h"
#include "wg/wg_state.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSinkPort = 7101;
constexpr int kSourcePort = 7102;
constexpr std::size_t kChunk = hv::bench::kStreamChunk;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "wg_tunnel_throughput: %s\n", why.c_str());
  std::exit(1);
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

using hv::bench::send_all_bytes;

// Reads until the stream ends; the count read.
std::uint64_t read_to_end(int fd) {
  std::vector<char> buf(kChunk);
  std::uint64_t got = 0;
  for (;;) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got += static_cast<std::uint64_t>(r);
  }
  return got;
}

int connect_tcp(const std::string& addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  for (int i = 0; i < 50; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    std::this_thread::sleep_for(100ms);
  }
  ::close(fd);
  return -1;
}

// One stream to the sink or the source; -1 when it cannot be had.
using Opener = std::function<int(int port)>;

struct Rates {
  double up = 0, down = 0;  // MB/s
};

double mb_per_s(std::uint64_t bytes, Clock::duration d) {
  return double(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

double upload(const Opener& open, std::uint64_t bytes) {
  int fd = open(kSinkPort);
  if (fd < 0) die("cannot reach the sink");
  auto began = Clock::now();
  if (!send_all_bytes(fd, bytes)) die("the upload broke off");
  ::shutdown(fd, SHUT_WR);
  read_to_end(fd);  // the sink closes once it has read everything
  auto took = Clock::now() - began;
  ::close(fd);
  return mb_per_s(bytes, took);
}

double download(const Opener& open, std::uint64_t bytes) {
  int fd = open(kSourcePort);
  if (fd < 0) die("cannot reach the source");
  auto began = Clock::now();
  auto got = read_to_end(fd);
  auto took = Clock::now() - began;
  ::close(fd);
  if (got != bytes) die(fmt::format("the download ended after {} of {} bytes", got, bytes));
  return mb_per_s(bytes, took);
}

Rates measure(const char* label, const Opener& open, std::uint64_t bytes, int reps) {
  Rates best;
  for (int i = 0; i < reps; ++i) {
    double up = upload(open, bytes);
    double down = download(open, bytes);
    std::printf("  %s run %d: up %.1f MB/s, down %.1f MB/s\n", label, i + 1, up, down);
    std::fflush(stdout);
    best.up = std::max(best.up, up);
    best.down = std::max(best.down, down);
  }
  return best;
}

// The kernel's side: wireguard-go in a third namespace, linked to the peer's namespace by a
// veth link of its own, with the tunnel address 10.77.n.3.
class KernelClient {
 public:
  explicit KernelClient(const hv::test::WireguardGoPeer& peer) : peer_(peer) {
    hv::test::link_namespaces(peer.peer_ns(), "192.168.78.1/30", ns_, "192.168.78.2/30");
    auto key = trimmed(hv::test::run_checked({"wg", "genkey"}).out);
    hv::test::ProcessOptions o;
    o.stdin_data = key;
    public_key_ = trimmed(hv::test::run_checked({"wg", "pubkey"}, o).out);
    mode_t old = ::umask(077);
    auto key_path = dir_.path() / "client.key";
    hv::test::write_text_file(key_path, key + "\n", 0600);
    ::umask(old);

    iface_ = fmt::format("hvwgk{}", ::getpid() % 1000000);
    auto socket = fs::path("/var/run/wireguard") / (iface_ + ".sock");
    wg_ = hv::test::spawn_daemon(ns_.exec({"wireguard-go", "-f", iface_}), dir_.path() / "wireguard-go.log");
    auto deadline = Clock::now() + 10s;
    while (!fs::exists(socket)) {
      if (Clock::now() > deadline) die("the kernel side's wireguard-go did not start");
      std::this_thread::sleep_for(20ms);
    }
    hv::test::run_checked(ns_.exec({"wg", "set", iface_, "private-key", key_path.string(), "peer",
                                    peer.peer_public_key(), "endpoint", fmt::format("192.168.78.1:{}", peer.port()),
                                    "allowed-ips", peer.peer_tunnel_addr() + "/32"}));
    ns_.ip({"addr", "add", tunnel_addr() + "/24", "dev", iface_});
    ns_.ip({"link", "set", iface_, "up"});
    peer.allow_client(public_key_, tunnel_addr());
  }
  ~KernelClient() {
    hv::test::stop_daemon(wg_, 2s);
    std::error_code ec;
    fs::remove(fs::path("/var/run/wireguard") / (iface_ + ".sock"), ec);
  }

  // A TCP stream from the third namespace through its wireguard-go to the peer's address.
  int open(int port) const {
    hv::test::InNamespace in(ns_);
    return connect_tcp(peer_.peer_tunnel_addr(), port);
  }

 private:
  std::string tunnel_addr() const {
    auto a = peer_.peer_tunnel_addr();
    return a.substr(0, a.rfind('.')) + ".3";
  }

  const hv::test::WireguardGoPeer& peer_;
  hv::test::NetNamespace ns_{"hvwgkern"};
  hv::test::TempDir dir_{"hv-wg-kernel"};
  std::string iface_, public_key_;
  hv::test::Daemon wg_;
};

}  // namespace

int main() {
  // Before any thread exists, so that the runtime's workers (which own the tunnel's UDP
  // socket) live in the client namespace too.
  hv::test::enter_wg_client_namespace();
  const std::uint64_t bytes = hv::bench::bench_bytes(env_number("HV_BENCH_MIB", 256) << 20);
  const int reps = hv::bench::small_mode() ? 1 : int(env_number("HV_BENCH_REPS", 2));
  std::string side = std::getenv("HV_BENCH_SIDE") ? std::getenv("HV_BENCH_SIDE") : "";

  hv::test::WireguardGoPeer peer;
  auto bind = peer.peer_tunnel_addr();
  peer.spawn_in_peer({"socat", "-u", "-b", "262144", fmt::format("TCP-LISTEN:{},bind={},fork,reuseaddr", kSinkPort, bind),
                      "OPEN:/dev/null"},
                     "sink.log");
  peer.spawn_in_peer({"socat", "-u", "-b", "262144", fmt::format("OPEN:/dev/zero,readbytes={}", bytes),
                      fmt::format("TCP-LISTEN:{},bind={},fork,reuseaddr", kSourcePort, bind)},
                     "source.log");
  for (int i = 0; i < 100; ++i) {
    auto r = hv::test::run_process(
        peer.peer_ns().exec({"sh", "-c", fmt::format("ss -ltn | grep -q ':{} ' && ss -ltn | grep -q ':{} '", kSinkPort, kSourcePort)}));
    if (r.ok()) break;
    std::this_thread::sleep_for(50ms);
  }
  std::printf("wg_tunnel_throughput: %llu MiB each way, best of %d\n", (unsigned long long)(bytes >> 20), reps);

  Rates ours, kernel;
  if (side.empty() || side == "ours") {
    hv::Application app;
    app.set_handle(std::make_shared<hv::test::RecordingShell>());
    hv::Json config{{"privateKey", peer.client_private_key()},
                    {"peerPublicKey", peer.peer_public_key()},
                    {"presharedKey", nullptr},
                    {"endpoint", peer.endpoint()},
                    {"address", peer.client_tunnel_addr()},
                    {"allowedIps", hv::Json::array({peer.peer_tunnel_addr() + "/24"})},
                    {"persistentKeepalive", nullptr},
                    {"mtu", nullptr},
                    {"dns", hv::Json::array()}};
    auto c = hv::test::invoke(app, "wg_connect", {{"id", "bench"}, {"name", "Bench"}, {"config", config}});
    if (!c.ok) die("wg_connect failed: " + c.value.dump());
    auto target = *hv::parse_ipv4(peer.peer_tunnel_addr());
    Opener open = [&](int port) {
      auto s = hv::test::run_task(hv::open_tunnel_stream(app.state<hv::WgState>(), target, std::uint16_t(port)));
      if (!s) die("no stream through the tunnel: " + s.error().message());
      return s->release();
    };
    ours = measure("ours", open, bytes, reps);
    hv::test::invoke(app, "wg_disconnect");
  }
  if (side.empty() || side == "kernel") {
    KernelClient client(peer);
    Opener open = [&](int port) { return client.open(port); };
    kernel = measure("kernel+wireguard-go", open, bytes, reps);
  }
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("wg_tunnel_throughput upload: ours %.1f MB/s, kernel+wireguard-go %.1f MB/s, ratio %.2f\n", ours.up,
              kernel.up, ratio(ours.up, kernel.up));
  std::printf("wg_tunnel_throughput download: ours %.1f MB/s, kernel+wireguard-go %.1f MB/s, ratio %.2f\n", ours.down,
              kernel.down, ratio(ours.down, kernel.down));
  return 0;
}
