// ondara-server: the signaling WebSocket, the UDP relay and the browser page, all on one
// io_context thread.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/error.h"
#include "random_token.h"
#include "relay.h"
#include "rooms.h"
#include "server_stats.h"
#include "signaling_server.h"
#include "web_files.h"

namespace {

namespace asio = boost::asio;
using namespace ondara;

// Printed to standard output for --help (exit 0), and to standard error after the parse error line
// (exit 2).
constexpr std::string_view usage =
    "Usage: ondara-server [--listen HOST:PORT] [--udp-port PORT] [--web-root DIR] [--relay-only]\n"
    "                     [--max-room-size N] [--idle-timeout S] [--binding-timeout S] [--stats]\n"
    "\n"
    "  --listen HOST:PORT   signaling WebSocket (/ws) and web page address (default 0.0.0.0:5210);\n"
    "                       the relay binds the same host\n"
    "  --udp-port PORT      UDP relay port (default 7001); 0 picks a free port, as for --listen\n"
    "  --web-root DIR       directory whose files are served over HTTP (default: none, 404)\n"
    "  --relay-only         never announce peer endpoints: all audio goes through the relay\n"
    "  --max-room-size N    members per room; further joins are refused (default 16)\n"
    "  --idle-timeout S     a signaling connection silent this long (it is pinged at half the\n"
    "                       time) is dropped and its member leaves (default 20)\n"
    "  --binding-timeout S  a relay binding that no RelayRegister renewed for S to 2S seconds\n"
    "                       ends; the relay forwards nothing to it any more (default 10)\n"
    "  --stats              print a statistics line every 2 s: rooms, members, relay bindings,\n"
    "                       connections, forwarded and dropped datagrams, resident memory\n"
    "  --help               this text\n";

// Start-up settings. Each field keeps its default unless a flag overwrites it, and a flag given
// twice keeps its last value.
struct Options {
  std::string listen_host = "0.0.0.0";
  std::uint16_t listen_port = 5210;
  std::uint16_t udp_port = 7001;
  std::optional<std::filesystem::path> web_root;
  bool relay_only = false;
  std::size_t max_room_size = 16;
  std::chrono::seconds idle_timeout{20};
  // Clients renew every 2 s, so several lost registrations in a row still keep the binding.
  std::chrono::seconds binding_timeout{10};
  bool print_stats = false;
  bool help = false;
};

constexpr auto stats_period = std::chrono::seconds(2);

// Accepts only ASCII digits, with no sign or spaces. The 19-digit cap keeps value * 10 + digit
// inside 64 bits. For example, "007" gives 7, "" gives nothing, and "65536" with max 65535 gives
// nothing.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// "HOST:PORT", split at the last ':'; an IPv6 host is written in brackets ("[::1]:5210").
MaybeError parse_listen(std::string_view text, Options& options) {
  // Splitting at the last colon keeps an IPv6 host whole. "[::1]:5210" splits into host "[::1]"
  // and port "5210".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return make_error("--listen needs HOST:PORT, not '" + std::string(text) + "'");
  std::string_view host = text.substr(0, colon);
  // Brackets are removed only when both are present, so "[::1]" becomes "::1" and "[]" becomes
  // empty.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = parse_number(text.substr(colon + 1), 65535);
  // Rejects ":5210", "[]:5210" and a port above 65535 or with non-digits.
  if (host.empty() || !port) return make_error("--listen needs HOST:PORT, not '" + std::string(text) + "'");
  // Options are written only once both parts are valid, so a rejected value leaves the defaults
  // untouched.
  options.listen_host = host;
  options.listen_port = static_cast<std::uint16_t>(*port);
  return std::nullopt;
}

// Called by parse_options only for the six value-taking names. Anything not matched above must
// therefore be --max-room-size.
MaybeError apply_option(std::string_view name, std::string_view value, Options& options) {
  if (name == "--listen") return parse_listen(value, options);
  if (name == "--web-root") {
    options.web_root = std::filesystem::path(std::string(value));
    return std::nullopt;
  }
  if (name == "--udp-port") {
    const auto port = parse_number(value, 65535);
    if (!port) return make_error("--udp-port needs a port number, not '" + std::string(value) + "'");
    options.udp_port = static_cast<std::uint16_t>(*port);
    return std::nullopt;
  }
  if (name == "--idle-timeout" || name == "--binding-timeout") {
    // Caps the value at 86400 seconds (one day). Zero is refused because the value is a timeout.
    const auto seconds = parse_number(value, 24 * 3600);
    if (!seconds || *seconds == 0) {
      return make_error(std::string(name) + " needs a positive number of seconds, not '" + std::string(value) + "'");
    }
    (name == "--idle-timeout" ? options.idle_timeout : options.binding_timeout) = std::chrono::seconds(*seconds);
    return std::nullopt;
  }
  const auto size = parse_number(value, 1'000'000);
  if (!size || *size == 0) return make_error("--max-room-size needs a positive number, not '" + std::string(value) + "'");
  options.max_room_size = static_cast<std::size_t>(*size);
  return std::nullopt;
}

// Accepts "--name value" and "--name=value". The "=" split happens before the name is checked, so
// "--stats=x" sets the flag and ignores "x". Parsing stops at the first error.
Result<Options> parse_options(const std::vector<std::string_view>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> inline_value;
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      inline_value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "--help" || name == "-h") {
      options.help = true;
    } else if (name == "--relay-only") {
      options.relay_only = true;
    } else if (name == "--stats") {
      options.print_stats = true;
    } else if (name == "--listen" || name == "--udp-port" || name == "--web-root" || name == "--max-room-size" ||
               name == "--idle-timeout" || name == "--binding-timeout") {
      // The error fires only when the name is the last argument. Otherwise the next argument is
      // taken as the value, even one that starts with "--".
      if (!inline_value && i + 1 == args.size()) return make_error(std::string(name) + " needs a value");
      const std::string_view value = inline_value ? *inline_value : args[++i];
      if (auto error = apply_option(name, value, options)) return *error;
    } else {
      // Quotes the whole argument, including any "=value", as the user typed it.
      return make_error("unknown option '" + std::string(args[i]) + "'");
    }
  }
  return options;
}

// A literal address is used directly, with no lookup. Otherwise the first resolver result is used,
// and a resolver failure carries its message as detail.
Result<asio::ip::address> resolve_host(asio::io_context& io, const std::string& host) {
  boost::system::error_code error;
  const auto literal = asio::ip::make_address(host, error);
  if (!error) return literal;
  asio::ip::tcp::resolver resolver(io);
  const auto results = resolver.resolve(host, "", error);
  if (error) return Error{"cannot resolve " + host, {error.message()}};
  if (results.empty()) return make_error("cannot resolve " + host);
  return results.begin()->endpoint().address();
}

// Takes the port from the bound endpoint, so --listen with port 0 prints the port actually chosen.
// IPv6 is bracketed in the same form --listen accepts.
std::string host_port_text(const asio::ip::tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

int fail(const Error& error) {
  std::cerr << "ondara-server: " << error.text() << std::endl;
  return 1;
}

// A handler that throws is a bug, not a reason to drop every room: report it and go on.
void run_forever(asio::io_context& io) {
  // io.run() returns on io.stop() or when it runs out of work, and either case leaves the context
  // stopped and ends the loop. After a caught exception the context is not stopped, so run()
  // resumes with the remaining handlers.
  while (!io.stopped()) {
    try {
      io.run();
    } catch (const std::exception& error) {
      std::cerr << "ondara-server: unexpected error: " << error.what() << std::endl;
    }
  }
}

// Prints the statistics line every stats_period, for as long as the io_context runs.
class StatsPrinter {
 public:
  // Holds references only. In serve the registry, relay and signaling server are declared first,
  // so they outlive the printer.
  StatsPrinter(asio::io_context& io, const Registry& registry, const Relay& relay, const SignalingServer& signaling)
      : timer_(io), registry_(registry), relay_(relay), signaling_(signaling) {}

  void start() {
    // The handler re-arms the timer, giving one line per period. An error such as cancellation
    // when the timer is destroyed ends the chain.
    timer_.expires_after(stats_period);
    timer_.async_wait([this](const boost::system::error_code& error) {
      if (error) return;
      std::cout << stats_line(registry_.counts(), relay_.counters(), signaling_.counters(), resident_kib())
                << std::endl;
      start();
    });
  }

 private:
  asio::steady_timer timer_;
  const Registry& registry_;
  const Relay& relay_;
  const SignalingServer& signaling_;
};

// The start-up order matters. The relay binds before the Registry is built so the Registry gets
// its actual port (with --udp-port 0 too). The signaling server exists before relay.start because
// the relay's callbacks capture it. Any start-up error returns 1 before anything runs.
int serve(const Options& options) {
  asio::io_context io;
  const auto address = resolve_host(io, options.listen_host);
  if (!address) return fail(address.error());
  std::optional<std::filesystem::path> web_root;
  if (options.web_root) {
    auto opened = open_web_root(*options.web_root);
    if (!opened) return fail(opened.error());
    web_root = *opened;
  }

  Relay relay(io);
  if (auto error = relay.bind({address.value(), options.udp_port})) return fail(*error);
  Registry registry({options.max_room_size, options.relay_only, relay.port()}, random_token);
  // Browser members reach desktop members through the relay's socket and the other way round,
  // so that a desktop client sees a browser member's packets exactly as relayed ones.
  SignalingServer signaling(io, registry, web_root,
                            [&relay](Bytes inner, const Endpoint& to) { relay.send_to(inner, to); });
  signaling.set_idle_timeout(options.idle_timeout);
  if (auto error = signaling.listen({address.value(), options.listen_port})) return fail(*error);
  // Relay output for signaling members goes through deliver (message lists) or send_binary (one
  // member's payload).
  relay.start(
      registry, [&signaling](const std::vector<Outgoing>& messages) { signaling.deliver(messages); },
      [&signaling](PeerId member, Bytes inner) { signaling.send_binary(member, inner); });
  relay.expire_bindings_every(options.binding_timeout);
  StatsPrinter stats(io, registry, relay, signaling);
  if (options.print_stats) stats.start();

  // The window test waits for the "relay on udp " line, so it must stay last and be flushed by
  // endl.
  std::cout << "signaling on " << host_port_text(signaling.local_endpoint()) << "\n"
            << "relay on udp " << relay.port() << std::endl;

  asio::signal_set stop_signals(io, SIGINT, SIGTERM);
  // The first SIGINT or SIGTERM stops the io_context, and serve then returns 0.
  stop_signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  run_forever(io);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips argv[0], the program name.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto options = parse_options(args);
  if (!options) {
    std::cerr << "ondara-server: " << options.error().text() << "\n" << usage;
    // Status 2 marks a command-line error, kept apart from status 1 for start-up or runtime
    // failures.
    return 2;
  }
  if (options->help) {
    std::cout << usage;
    return 0;
  }
  // Catches exceptions thrown outside io.run(), such as during construction, and turns them into a
  // message and status 1.
  try {
    return serve(options.value());
  } catch (const std::exception& error) {
    std::cerr << "ondara-server: " << error.what() << std::endl;
    return 1;
  }
}
