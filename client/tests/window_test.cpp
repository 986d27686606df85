// The desktop window on a virtual X server (Xvfb, started by the test): it opens at 440 × 640
// with its minimum size hinted, draws the connection screen in every language, joins a room on
// a local ondara-server on the built-in default address and shows the peer that an ondara-cli
// brings into the room. The window is driven with xdotool and read back with ImageMagick's
// screenshots, which are kept in ONDARA_SCREENSHOT_DIR for people to look at.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/session_config.h"
#include "support/child_process.h"
#include "support/jack_server.h"
#include "support/test_support.h"

namespace ondara {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

constexpr int window_width = 440;
constexpr int window_height = 640;

struct Rgb {
  unsigned char r, g, b;
  bool operator==(const Rgb&) const = default;
};
constexpr Rgb accent{0, 113, 227};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  Rgb at(int x, int y) const {
    const auto i = static_cast<std::size_t>((y * width + x) * 3);
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// The programs the test drives the window with; empty paths for those not installed.
struct DesktopTools {
  std::string xvfb = test::find_on_path("Xvfb");
  std::string xdotool = test::find_on_path("xdotool");
  std::string xprop = test::find_on_path("xprop");
  std::string import = test::find_on_path("import");
  std::string stream = test::find_on_path("stream");
  bool complete() const {
    return !xvfb.empty() && !xdotool.empty() && !xprop.empty() && !import.empty() && !stream.empty();
  }
};

// Runs a program that ends by itself; its exit status, or -1 when it did not end within `limit`.
int run_for(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ChildProcess process(argv);
  return process.wait(limit);
}

// An Xvfb server on the first free display, which it reports once it accepts clients.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& xvfb)
      : process_({xvfb, "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}) {
    if (const auto number = process_.read_line(20s)) name_ = ":" + *number;
  }
  // Ends Xvfb with SIGTERM, so that it removes its lock file and socket.
  ~VirtualDisplay() {
    process_.signal(SIGTERM);
    process_.wait(5s);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& name() const { return name_; }

 private:
  ChildProcess process_;
  std::string name_;
};

// Width and height from a PNG file's header chunk.
std::optional<std::pair<int, int>> png_size(const std::filesystem::path& png) {
  std::ifstream file(png, std::ios::binary);
  unsigned char header[24] = {};
  if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
  const auto be32 = [&](int at) {
    return header[at] << 24 | header[at + 1] << 16 | header[at + 2] << 8 | header[at + 3];
  };
  return std::pair{be32(16), be32(20)};
}

class WindowOnXvfb : public ::testing::Test {
 protected:
  ~WindowOnXvfb() override {
    cli_.reset();
    window_.reset();
    display_.reset();
    jack_.reset();
    if (lock_ && lock_->locked()) test::remove_jack_leftovers();
  }

  void SetUp() override {
    if (!tools_.complete()) {
      GTEST_SKIP() << "Xvfb, xdotool, xprop, import or stream not found (Debian packages xvfb, xdotool, "
                      "x11-utils, imagemagick); the window cannot be tested";
    }
    std::filesystem::create_directories(ONDARA_SCREENSHOT_DIR);
    display_.emplace(tools_.xvfb);
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
    // The window and the tools started below inherit this environment.
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "USERNAME"}) ::unsetenv(variable);
    ::setenv("USER", "window-tester", 1);
  }

  // A JACK dummy server whose devices the window's audio host finds.
  void start_jack() {
    const auto jack_tools = test::find_jack_tools();
    if (!jack_tools.complete())
      GTEST_SKIP() << "jackd not found (Debian package jackd2): no audio devices to join with";
    lock_.emplace(60s);
    ASSERT_TRUE(lock_->locked()) << "another JACK test kept /tmp/ondara-jack-test.lock for a minute";
    test::use_test_jack_server();
    jack_.emplace(jack_tools.jackd, test::jack_server_name);
    ASSERT_TRUE(test::wait_for_jack_server(jack_tools, 10s)) << "JACK dummy server did not come up";
  }

  void start_window() {
    window_ = std::make_unique<ChildProcess>(std::vector<std::string>{ONDARA_WINDOW_BINARY});
    ChildProcess search({tools_.xdotool, "search", "--sync", "--name", "^Ondara$"});
    const auto id = search.read_line(20s);
    ASSERT_TRUE(id.has_value()) << "no window named Ondara appeared";
    window_id_ = *id;
  }

  // A screenshot of the window, kept as `name`.png in the screenshot folder.
  std::optional<Image> capture(const std::string& name) {
    const auto png = std::filesystem::path(ONDARA_SCREENSHOT_DIR) / (name + ".png");
    const auto raw = std::filesystem::path(ONDARA_SCREENSHOT_DIR) / (name + ".rgb");
    if (run_for({tools_.import, "-window", window_id_, png.string()}, 20s) != 0) return std::nullopt;
    const auto size = png_size(png);
    if (!size ||
        run_for({tools_.stream, "-map", "rgb", "-storage-type", "char", png.string(), raw.string()}, 20s) != 0) {
      return std::nullopt;
    }
    std::ifstream file(raw, std::ios::binary);
    Image image{size->first, size->second, {std::istreambuf_iterator<char>(file), {}}};
    std::filesystem::remove(raw);
    if (image.rgb.size() != static_cast<std::size_t>(image.width * image.height * 3)) return std::nullopt;
    return image;
  }

  // Takes screenshots until one satisfies `ready` (returned) or `limit` passes.
  std::optional<Image> capture_when(const std::string& name, const std::function<bool(const Image&)>& ready,
                                    std::chrono::milliseconds limit = 20s) {
    std::optional<Image> image;
    test::eventually([&] { return (image = capture(name)) && ready(*image); }, limit);
    if (image && !ready(*image)) return std::nullopt;
    return image;
  }

  // The same, for a screen that no longer changes: `ready` holds and the screenshot equals the
  // one before it (the frame after a click may still show an open list, for instance).
  std::optional<Image> capture_settled(const std::string& name, const std::function<bool(const Image&)>& ready) {
    std::optional<Image> before;
    return capture_when(name, [&](const Image& image) {
      const bool settled = before && before->rgb == image.rgb;
      before = image;
      return settled && ready(image);
    });
  }

  void click(int x, int y) {
    ASSERT_EQ(run_for({tools_.xdotool, "mousemove", "--window", window_id_, std::to_string(x), std::to_string(y),
                       "click", "1"},
                      10s),
              0);
  }

  DesktopTools tools_;
  std::optional<test::MachineWideLock> lock_;
  std::optional<test::DummyJackServer> jack_;
  std::optional<VirtualDisplay> display_;
  std::unique_ptr<ChildProcess> window_;
  std::unique_ptr<ChildProcess> cli_;
  std::string window_id_;
};

// The vertical runs of accent-coloured pixels in column `x`, as (first row, height).
std::vector<std::pair<int, int>> accent_runs(const Image& image, int x) {
  std::vector<std::pair<int, int>> runs;
  for (int y = 0; y < image.height; ++y) {
    if (!(image.at(x, y) == accent)) continue;
    if (!runs.empty() && runs.back().first + runs.back().second == y) {
      ++runs.back().second;
    } else {
      runs.push_back({y, 1});
    }
  }
  return runs;
}

// The Join button: the one accent run taller than 30 rows at the left of the window, spanning
// the window's width less its padding of 8. Its vertical centre, or nothing.
std::optional<int> join_button_centre(const Image& image) {
  std::optional<int> centre;
  for (const auto& [top, height] : accent_runs(image, 40)) {
    if (height < 30) continue;
    if (centre) return std::nullopt;
    centre = top + height / 2;
  }
  if (centre && image.at(16, *centre) == accent && image.at(image.width - 17, *centre) == accent &&
      !(image.at(4, *centre) == accent) && !(image.at(image.width - 5, *centre) == accent)) {
    return centre;
  }
  return std::nullopt;
}

// Pixels that differ between two screenshots of the same size inside the rectangle.
int differing_pixels(const Image& a, const Image& b, int x0, int y0, int x1, int y1) {
  int count = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) count += a.at(x, y) == b.at(x, y) ? 0 : 1;
  }
  return count;
}

// The language list sits at the right end of the first row (8 padding + 4 space, 104 wide);
// its entries open below it, one text line plus the item spacing of 8 apart.
constexpr int language_list_x = window_width - 8 - 52;
constexpr int language_list_y = 8 + 4 + 13;
constexpr int first_language_entry_y = 8 + 4 + 27 + 8 + 6;
constexpr int language_entry_pitch = 13 + 8;
constexpr int list_entry_fill_x = window_width - 8 - 14;

TEST_F(WindowOnXvfb, OpensAt440By640AndDrawsTheConnectionScreenInEveryLanguage) {
  start_window();
  const auto english =
      capture_settled("connection-en", [](const Image& i) { return join_button_centre(i).has_value(); });
  ASSERT_TRUE(english.has_value()) << "no full-width Join button in the accent colour";
  EXPECT_EQ(english->width, window_width);
  EXPECT_EQ(english->height, window_height);
  const int join_y = *join_button_centre(*english);
  EXPECT_GT(join_y, 400);
  EXPECT_LT(join_y, 540);

  ChildProcess hints({tools_.xprop, "-id", window_id_, "WM_NORMAL_HINTS"});
  EXPECT_TRUE(
      hints.wait_for_line([](auto& l) { return l.find("minimum size: 380 by 480") != std::string::npos; }, 10s));

  struct LanguageCase {
    const char* name;
    int entry;  // position in the list: Japanese, English, Korean
  };
  const LanguageCase cases[] = {{"ja", 0}, {"ko", 2}, {"en", 1}};
  int current_entry = 1;
  Image previous = *english;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    click(language_list_x, language_list_y);
    // The open list shows the current language's entry on the accent-coloured selection (right of
    // its text).
    const int current_y = first_language_entry_y + current_entry * language_entry_pitch;
    ASSERT_TRUE(capture_when("language-list", [&](const Image& i) {
      return i.at(list_entry_fill_x, current_y) == accent;
    })) << "the language list did not open";
    click(language_list_x, first_language_entry_y + c.entry * language_entry_pitch);
    current_entry = c.entry;
    // The Join text changes with the language (and with the lengths of the texts above it, the
    // button may move up or down a line).
    const auto shown = capture_settled(std::string("connection-") + c.name, [&](const Image& i) {
      const auto centre = join_button_centre(i);
      return centre && differing_pixels(i, previous, 100, *centre - 15, window_width - 100, *centre + 15) > 20;
    });
    ASSERT_TRUE(shown.has_value()) << "the Join button did not change its text";
    previous = *shown;
  }
  // Back in English, the screen is the one it started with.
  EXPECT_EQ(differing_pixels(previous, *english, 0, 40, window_width, window_height), 0);
}

// Column x = 30 crosses every slider's filled track: send level at 100 of 200 and each peer's
// volume at 100 of 200; the reverb at 0 fills nothing.
int filled_slider_tracks(const Image& image) {
  int tracks = 0;
  for (const auto& [top, height] : accent_runs(image, 30)) tracks += height >= 20 && height <= 30 ? 1 : 0;
  return tracks;
}

TEST_F(WindowOnXvfb, JoinsARoomOnTheDefaultServerAndShowsThePeerThatComesIn) {
  if (default_server_address() != "localhost:80") {
    GTEST_SKIP() << "the built-in server address is " << default_server_address() << ", not localhost:80";
  }
  ChildProcess server({ONDARA_SERVER_BINARY, "--listen", "127.0.0.1:80", "--udp-port", "0"});
  if (!server.wait_for_line([](auto& l) { return l.starts_with("relay on udp "); }, 10s)) {
    GTEST_SKIP() << "ondara-server could not listen on 127.0.0.1:80 (taken, or binding it needs root)";
  }
  start_jack();
  if (IsSkipped() || HasFatalFailure()) return;
  start_window();
  if (HasFatalFailure()) return;
  const auto form = capture_when("join-form", [](const Image& i) { return join_button_centre(i).has_value(); });
  ASSERT_TRUE(form.has_value());
  click(window_width / 2, *join_button_centre(*form));

  std::smatch joined;
  const std::regex joined_line(R"(joined room (\S+) as window-tester\b.*)");
  const auto line = window_->wait_for_line([&](auto& l) { return std::regex_match(l, joined_line); }, 20s);
  ASSERT_TRUE(line.has_value()) << "the window did not join a room";
  ASSERT_TRUE(std::regex_match(*line, joined, joined_line));
  const std::string room = joined[1];

  const auto alone = capture_when("session-alone", [](const Image& i) { return filled_slider_tracks(i) == 1; });
  ASSERT_TRUE(alone.has_value()) << "no session screen with the own send-level slider";

  cli_ = std::make_unique<ChildProcess>(std::vector<std::string>{ONDARA_CLI_BINARY, "--server", "127.0.0.1:80",
                                                                 "--room", room, "--name", "cli-peer", "--audio",
                                                                 "virtual", "--duration", "60"});
  EXPECT_TRUE(
      cli_->wait_for_line([](auto& l) { return l.find("peer joined: window-tester#") != std::string::npos; }, 20s));
  EXPECT_TRUE(
      window_->wait_for_line([](auto& l) { return l.find("peer joined: cli-peer#") != std::string::npos; }, 20s));
  const auto with_peer = capture_when("session-with-peer", [](const Image& i) { return filled_slider_tracks(i) == 2; });
  EXPECT_TRUE(with_peer.has_value()) << "no peer card with its volume slider";
}

// Without an X display the window cannot open: one "Error: …" line on standard error and a
// failure status.
TEST(WindowWithoutDisplay, SaysWhyOnStandardErrorAndFails) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ChildProcess window({"/bin/sh", "-c", "exec \"$0\" 2>&1", ONDARA_WINDOW_BINARY});
  const auto line = window.read_line(10s);
  ASSERT_TRUE(line.has_value()) << "nothing on standard error";
  EXPECT_TRUE(line->starts_with("Error: ")) << *line;
  EXPECT_GT(line->size(), std::string("Error: ").size());
  EXPECT_EQ(window.wait(10s), 1);
}

}  // namespace
}  // namespace ondara
