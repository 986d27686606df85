// relay_load: ondara-server's relay under the load of many rooms of desktop members that all
// talk through it. Starts the server on 127.0.0.1 with --relay-only, joins every member over the
// signaling WebSocket, registers a UDP socket per member with the relay, then has every member
// send one audio packet to every other member of its room every frame for a fixed time. Reports
// datagrams offered and delivered, the loss, the forwarding delay (send and receive times are
// taken on this machine's monotonic clock and carried inside the payload) and the server's CPU
// share and memory from /proc.
//
//   relay_load [--server PATH] [--rooms N] [--members N] [--seconds S] [--frame-us US]
//              [--payload BYTES]
//
// Linux only: it drives 200 sockets with epoll, recvmmsg and sendmmsg so that the generator
// itself costs as little CPU as possible next to the server on the same machine.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/packet.h"
#include "core/signaling_protocol.h"
#include "support/child_process.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Options {
  std::string server = ONDARA_SERVER_BINARY;
  int rooms = 50;
  int members = 4;
  double seconds = 60;
  int frame_us = 2500;
  std::size_t payload = 100;  // bytes after the 12-byte audio header, as an Opus frame of 256 kbit/s
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (name == "--server") {
      options.server = value;
    } else if (name == "--rooms") {
      options.rooms = std::stoi(value);
    } else if (name == "--members") {
      options.members = std::stoi(value);
    } else if (name == "--seconds") {
      options.seconds = std::stod(value);
    } else if (name == "--frame-us") {
      options.frame_us = std::stoi(value);
    } else if (name == "--payload") {
      options.payload = std::stoul(value);
    } else {
      return std::nullopt;
    }
  }
  if (options.rooms < 1 || options.members < 2 || options.seconds <= 0 || options.frame_us < 100 ||
      options.payload < 8 || options.payload > 1000) {
    return std::nullopt;
  }
  return options;
}

std::uint64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

[[noreturn]] void die(const std::string& what) {
  std::cerr << "relay_load: " << what << std::endl;
  std::exit(1);
}

// The server's CPU time (user + system) in clock ticks, from /proc/PID/stat.
std::uint64_t cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are plain.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return utime + stime;
}

// "VmRSS" or "VmHWM" of /proc/PID/status, in KiB.
std::uint64_t status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

// The one-minute load average, from /proc/loadavg.
double load_average() {
  std::ifstream loadavg("/proc/loadavg");
  double value = 0;
  loadavg >> value;
  return value;
}

// Datagrams the system dropped because a socket's receive buffer was full, per local UDP port
// on 127.0.0.1 (the last column of /proc/net/udp).
std::uint64_t receive_drops(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() < 6 || std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    std::string last;
    for (std::string field; fields >> field;) last = field;
    return std::stoull(last);
  }
  return 0;
}

std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

struct Member {
  int room = 0;
  std::uint32_t id = 0;
  std::uint64_t token = 0;
  int fd = -1;
  std::unique_ptr<websocket::stream<tcp::socket>> ws;
  beast::flat_buffer read_buffer;
};

int udp_socket_on_loopback() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  const int buffer_bytes = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
  return fd;
}

// Joins over the WebSocket and keeps the connection for the whole run.
void join(Member& member, asio::io_context& io, std::uint16_t port, const std::string& room, const std::string& name) {
  member.ws = std::make_unique<websocket::stream<tcp::socket>>(io);
  member.ws->next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), port});
  member.ws->handshake("127.0.0.1:" + std::to_string(port), "/ws");
  member.ws->text(true);
  member.ws->write(asio::buffer(ondara::join_message(room, name)));
  beast::flat_buffer buffer;
  member.ws->read(buffer);
  const auto message = ondara::parse_server_message(beast::buffers_to_string(buffer.data()));
  const auto* joined = message ? std::get_if<ondara::Joined>(&*message) : nullptr;
  if (joined == nullptr || joined->id == 0 || joined->token == 0) die("no usable \"joined\" for " + name);
  member.id = joined->id;
  member.token = joined->token;
}

// Reads every signaling message until the run ends: Beast answers the server's keep-alive
// pings only while a read is pending.
void keep_reading(Member& member) {
  member.ws->async_read(member.read_buffer, [&member](const beast::error_code& error, std::size_t) {
    if (error) return;
    member.read_buffer.consume(member.read_buffer.size());
    keep_reading(member);
  });
}

sockaddr_in relay_address(std::uint16_t port) {
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  relay.sin_port = htons(port);
  return relay;
}

void send_register(const Member& member, const sockaddr_in& relay) {
  std::vector<std::uint8_t> bytes;
  ondara::encode_packet(ondara::RelayRegister{member.token}, bytes);
  sendto(member.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
}

bool wait_for_public_addr(const Member& member) {
  std::uint8_t buffer[2048];
  for (const auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    const ssize_t got = recv(member.fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    const auto packet = ondara::decode_packet({buffer, static_cast<std::size_t>(got)});
    if (packet && std::holds_alternative<ondara::PublicAddr>(*packet)) return true;
  }
  return false;
}

// One member's datagrams of one frame: a RelayForward around an Audio packet for each other
// member of its room. Encoded once; each frame only rewrites the sequence and the send time.
struct Outbox {
  int fd = -1;
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<iovec> iovecs;
  std::vector<mmsghdr> messages;
};

// Offsets inside the datagram: the 5-byte RelayForward header, then the Audio header (type,
// sender id, sequence, timestamp, codec) and its payload, whose first 8 bytes carry the send time.
constexpr std::size_t sequence_offset = 5 + 5;
constexpr std::size_t payload_offset = 5 + ondara::audio_header_bytes;

std::vector<Outbox> build_outboxes(const std::vector<Member>& members, const Options& options, const sockaddr_in& relay) {
  std::vector<Outbox> outboxes(members.size());
  const std::vector<std::uint8_t> payload(options.payload, 0x55);
  std::vector<std::uint8_t> inner;
  for (std::size_t i = 0; i < members.size(); ++i) {
    Outbox& box = outboxes[i];
    box.fd = members[i].fd;
    for (const Member& other : members) {
      if (other.room != members[i].room || other.id == members[i].id) continue;
      ondara::encode_packet(ondara::Audio{members[i].id, 0, 0, 1, payload}, inner);
      std::vector<std::uint8_t> datagram;
      ondara::encode_packet(ondara::RelayForward{other.id, inner}, datagram);
      box.datagrams.push_back(std::move(datagram));
    }
    box.iovecs.resize(box.datagrams.size());
    box.messages.resize(box.datagrams.size());
    for (std::size_t k = 0; k < box.datagrams.size(); ++k) {
      box.iovecs[k] = {box.datagrams[k].data(), box.datagrams[k].size()};
      box.messages[k] = {};
      box.messages[k].msg_hdr.msg_name = const_cast<sockaddr_in*>(&relay);
      box.messages[k].msg_hdr.msg_namelen = sizeof relay;
      box.messages[k].msg_hdr.msg_iov = &box.iovecs[k];
      box.messages[k].msg_hdr.msg_iovlen = 1;
    }
  }
  return outboxes;
}

struct SendResult {
  std::uint64_t offered = 0;
  std::uint64_t refused = 0;          // datagrams the generator's own socket would not take
  std::uint64_t skipped_frames = 0;   // frames not sent at all because the generator fell behind
  std::uint64_t max_lateness_us = 0;  // how far a frame's sending started behind its schedule
};

// A generator that fell this far behind (descheduled on a busy machine) skips the frames it
// missed rather than sending them in one burst, which no set of real clients would do.
constexpr std::uint64_t max_late_frames = 4;

SendResult send_frames(std::vector<Outbox>& outboxes, const std::vector<Member>& members, const Options& options,
                       const sockaddr_in& relay) {
  SendResult result;
  const auto frames = static_cast<std::uint64_t>(options.seconds * 1e6 / options.frame_us);
  const std::uint64_t frame_ns = static_cast<std::uint64_t>(options.frame_us) * 1000u;
  // Members renew their relay registration every 2 s, as the client does; by the clock, since
  // skipped frames must not skip a renewal.
  constexpr std::uint64_t register_every_ns = 2'000'000'000u;
  const std::uint64_t start = now_ns();
  std::uint64_t next_register = start + register_every_ns;
  for (std::uint64_t frame = 0; frame < frames; ++frame) {
    const std::uint64_t due = start + frame * frame_ns;
    for (std::uint64_t now = now_ns(); now < due; now = now_ns()) {
      const timespec pause{0, static_cast<long>(std::min<std::uint64_t>(due - now, 1'000'000u))};
      nanosleep(&pause, nullptr);
    }
    const std::uint64_t late_ns = now_ns() - due;
    if (late_ns > max_late_frames * frame_ns) {
      const std::uint64_t skip = std::min(late_ns / frame_ns, frames - 1 - frame);
      result.skipped_frames += skip;
      frame += skip;
    }
    result.max_lateness_us = std::max(result.max_lateness_us, late_ns / 1000u);
    if (now_ns() >= next_register) {
      for (const Member& member : members) send_register(member, relay);
      next_register += register_every_ns;
    }
    const auto sequence = static_cast<std::uint16_t>(frame);
    for (Outbox& box : outboxes) {
      const std::uint64_t sent = now_ns();
      for (auto& datagram : box.datagrams) {
        std::memcpy(datagram.data() + sequence_offset, &sequence, sizeof sequence);
        std::memcpy(datagram.data() + payload_offset, &sent, sizeof sent);
      }
      const int count = static_cast<int>(box.messages.size());
      const int taken = sendmmsg(box.fd, box.messages.data(), static_cast<unsigned>(count), 0);
      result.offered += static_cast<std::uint64_t>(count);
      result.refused += static_cast<std::uint64_t>(count - std::max(taken, 0));
    }
  }
  return result;
}

// Forwarding delays in microseconds, one bucket per microsecond up to a second.
struct Receiver {
  std::atomic<bool> running{true};
  std::uint64_t delivered = 0;
  std::vector<std::uint64_t> delay_histogram = std::vector<std::uint64_t>(1'000'001, 0);

  void run(const std::vector<Member>& members) {
    const int epoll = epoll_create1(0);
    for (std::size_t i = 0; i < members.size(); ++i) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      epoll_ctl(epoll, EPOLL_CTL_ADD, members[i].fd, &event);
    }
    constexpr int batch = 64;
    std::vector<std::array<std::uint8_t, 2048>> buffers(batch);
    std::vector<iovec> iovecs(batch);
    std::vector<mmsghdr> messages(batch);
    epoll_event ready[64];
    while (running.load(std::memory_order_relaxed)) {
      const int count = epoll_wait(epoll, ready, 64, 100);
      for (int e = 0; e < count; ++e) {
        const int fd = members[ready[e].data.u64].fd;
        while (true) {
          for (int k = 0; k < batch; ++k) {
            iovecs[k] = {buffers[k].data(), buffers[k].size()};
            messages[k] = {};
            messages[k].msg_hdr.msg_iov = &iovecs[k];
            messages[k].msg_hdr.msg_iovlen = 1;
          }
          const int got = recvmmsg(fd, messages.data(), batch, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          const std::uint64_t arrived = now_ns();
          for (int k = 0; k < got; ++k) count_datagram({buffers[k].data(), messages[k].msg_len}, arrived);
          if (got < batch) break;
        }
      }
    }
    close(epoll);
  }

  void count_datagram(ondara::Bytes datagram, std::uint64_t arrived) {
    const auto packet = ondara::decode_packet(datagram);
    const auto* audio = packet ? std::get_if<ondara::Audio>(&*packet) : nullptr;
    if (audio == nullptr || audio->payload.size() < 8) return;  // the relay's PublicAddr answers
    std::uint64_t sent = 0;
    std::memcpy(&sent, audio->payload.data(), sizeof sent);
    ++delivered;
    const std::uint64_t delay_us = arrived > sent ? (arrived - sent) / 1000u : 0;
    ++delay_histogram[std::min<std::uint64_t>(delay_us, delay_histogram.size() - 1)];
  }

  double percentile_us(double fraction) const {
    const auto wanted = static_cast<std::uint64_t>(fraction * static_cast<double>(delivered));
    std::uint64_t seen = 0;
    for (std::size_t us = 0; us < delay_histogram.size(); ++us) {
      seen += delay_histogram[us];
      if (seen > wanted) return static_cast<double>(us);
    }
    return static_cast<double>(delay_histogram.size() - 1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "usage: relay_load [--server PATH] [--rooms N] [--members N] [--seconds S] [--frame-us US] "
                 "[--payload BYTES]\n";
    return 2;
  }
  ondara::test::ChildProcess server({options->server, "--listen", "127.0.0.1:0", "--udp-port", "0", "--relay-only",
                                     "--stats"});
  const auto signaling_line = server.read_line(10s);
  const auto relay_line = server.read_line(10s);
  if (!signaling_line || !relay_line || signaling_line->rfind("signaling on ", 0) != 0) die("server did not start");
  const auto tcp_port = static_cast<std::uint16_t>(std::stoul(signaling_line->substr(signaling_line->rfind(':') + 1)));
  const auto udp_port = static_cast<std::uint16_t>(std::stoul(relay_line->substr(relay_line->rfind(' ') + 1)));
  const sockaddr_in relay = relay_address(udp_port);

  asio::io_context io;
  std::vector<Member> members(static_cast<std::size_t>(options->rooms * options->members));
  for (std::size_t i = 0; i < members.size(); ++i) {
    Member& member = members[i];
    member.room = static_cast<int>(i) / options->members;
    join(member, io, tcp_port, "load-" + std::to_string(member.room), "m" + std::to_string(i));
    member.fd = udp_socket_on_loopback();
    send_register(member, relay);
    if (!wait_for_public_addr(member)) die("no PublicAddr for member " + std::to_string(i));
  }
  for (Member& member : members) keep_reading(member);
  std::thread signaling([&io] { io.run(); });

  std::vector<Outbox> outboxes = build_outboxes(members, *options, relay);
  Receiver receiver;
  std::thread receiving([&] { receiver.run(members); });

  const double load_before = load_average();
  const std::uint64_t ticks_before = cpu_ticks(server.pid());
  const std::uint64_t own_ticks_before = cpu_ticks(getpid());
  const auto started = std::chrono::steady_clock::now();
  const SendResult sent = send_frames(outboxes, members, *options, relay);
  const double send_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::uint64_t ticks_after = cpu_ticks(server.pid());
  const std::uint64_t own_ticks_after = cpu_ticks(getpid());
  const std::uint64_t rss_kib = status_kib(server.pid(), "VmRSS");
  const std::uint64_t peak_kib = status_kib(server.pid(), "VmHWM");
  // Whatever is still on its way arrives within this.
  std::this_thread::sleep_for(500ms);
  receiver.running = false;
  receiving.join();

  const std::uint64_t relay_drops = receive_drops(udp_port);
  std::uint64_t member_drops = 0;
  for (const Member& member : members) member_drops += receive_drops(local_port(member.fd));

  std::string last_stats;
  while (const auto line = server.read_line(100ms)) {
    if (line->rfind("stats ", 0) == 0) last_stats = *line;
  }
  for (Member& member : members) {
    beast::error_code ignored;
    member.ws->next_layer().close(ignored);
    close(member.fd);
  }
  io.stop();
  signaling.join();
  server.signal(SIGTERM);
  server.wait(5s);

  const double cpu_share = static_cast<double>(ticks_after - ticks_before) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                           send_seconds;
  const double loss = sent.offered == 0 ? 0 : 100.0 * static_cast<double>(sent.offered - receiver.delivered) /
                                                  static_cast<double>(sent.offered);
  std::printf("relay_load: %d rooms x %d members, %zu-byte audio payload every %d us, %.1f s\n", options->rooms,
              options->members, options->payload, options->frame_us, send_seconds);
  std::printf("offered    %llu datagrams (%.0f per second; %llu refused by the generator's own sockets)\n",
              static_cast<unsigned long long>(sent.offered), static_cast<double>(sent.offered) / send_seconds,
              static_cast<unsigned long long>(sent.refused));
  std::printf("delivered  %llu\n", static_cast<unsigned long long>(receiver.delivered));
  std::printf("loss       %.4f %%\n", loss);
  std::printf("           of the lost: %llu dropped by the system at the relay's full receive buffer, %llu at the "
              "members' sockets\n",
              static_cast<unsigned long long>(relay_drops), static_cast<unsigned long long>(member_drops));
  std::printf("delay      p50 %.0f us, p99 %.0f us, p99.9 %.0f us (send to receive, same clock)\n",
              receiver.percentile_us(0.5), receiver.percentile_us(0.99), receiver.percentile_us(0.999));
  std::printf("server     CPU %.1f %% of one core, RSS %.1f MiB (peak %.1f MiB)\n", 100.0 * cpu_share,
              static_cast<double>(rss_kib) / 1024.0, static_cast<double>(peak_kib) / 1024.0);
  std::printf("generator  CPU %.1f %% of one core; frames started up to %llu us late, %llu frames skipped\n",
              100.0 * static_cast<double>(own_ticks_after - own_ticks_before) /
                  static_cast<double>(sysconf(_SC_CLK_TCK)) / send_seconds,
              static_cast<unsigned long long>(sent.max_lateness_us),
              static_cast<unsigned long long>(sent.skipped_frames));
  std::printf("machine    load average before %.2f, after %.2f (2 cores)\n", load_before, load_average());
  std::printf("server's last line: %s\n", last_stats.c_str());
  return 0;
}
