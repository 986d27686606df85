/*
 * Tests the desktop client's App form state and its free helpers against a FakeAudioHost and an
 * injected environment lookup, so no real audio device, user environment or server is involved.
 * Most tests build a fresh App, set its public fields as a user would, call one action and check
 * every field that action may touch, including the ones it must leave alone. Joins start a real
 * session whose signaling connection goes to a loopback port with nothing listening;
 * leave_and_wait then blocks until every worker has released SessionShared, so no thread outlives
 * its test. Table rows carry a name streamed into each failure message, so a failing row
 * identifies itself.
 */
#include "gui/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <regex>
#include <set>

#include "support/fake_audio_host.h"
#include "support/test_support.h"

namespace ondara {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeAudioHost;
using test::make_default_fake_host;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The lambda owns its own copy of the map, so the lookup stays valid after the caller's map is
// gone. A missing key gives nullopt, which is how a row says a variable is unset; a key mapped to
// "" is set but empty, a difference the "empty USER is still set" row depends on.
EnvironmentLookup environment_of(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// Every variable unset; used wherever the initial display name does not matter.
const EnvironmentLookup no_environment = environment_of({});

// regex_match must cover the whole string, so only "room-" followed by exactly six digits passes;
// "room-1234567" or a longer text containing the pattern does not. Generated rooms are random, so
// tests check this shape instead of a value.
bool is_generated_room(const std::string& room) { return std::regex_match(room, std::regex("room-[0-9]{6}")); }

// A host with the given input and output device names, in that order.
std::shared_ptr<FakeAudioHost> host_with(const std::vector<std::string>& inputs,
                                         const std::vector<std::string>& outputs) {
  auto host = std::make_shared<FakeAudioHost>();
  // Devices are added in list order, which fixes each name's index: choice i selects the (i-1)th
  // name, 0 being the system default.
  for (const auto& name : inputs) host->add_device(DeviceKind::input, name);
  for (const auto& name : outputs) host->add_device(DeviceKind::output, name);
  // With an empty list no default is set; the "no input device at all" join row relies on this to
  // get "no default input device".
  if (!inputs.empty()) host->set_default(DeviceKind::input, inputs.front());
  if (!outputs.empty()) host->set_default(DeviceKind::output, outputs.front());
  return host;
}

// A TCP port on 127.0.0.1 that nothing listens on: the signaling thread's connection is refused.
std::string closed_local_server() {
  // Binding to port 0 lets the system pick a free port, and getsockname reads which one it was.
  // The socket is closed without ever calling listen, so a later connect to that port is refused
  // at once instead of waiting for a timeout.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT, not ASSERT: a bind failure is reported but the helper still returns an address string.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// An App on `host` in English whose Join goes to a closed local port.
App local_app(std::shared_ptr<AudioHost> host) {
  App app(std::move(host), no_environment);
  // Fixed to English so text checks such as "Could not start: ..." do not depend on
  // detect_language() on the machine running the tests.
  app.language = Language::English;
  app.server = closed_local_server();
  return app;
}

// Leaves and waits (bounded) until every worker thread has let go of the shared state.
void leave_and_wait(App& app) {
  // An ASSERT inside a void helper only returns from the helper; the calling test goes on.
  ASSERT_TRUE(app.session.has_value());
  // The weak_ptr does not keep SessionShared alive: it expires only once the App and every worker
  // thread have dropped their shared_ptrs. eventually polls that for up to ten seconds.
  std::weak_ptr<SessionShared> watch = app.session->shared;
  app.leave();
  EXPECT_FALSE(app.session.has_value());
  ASSERT_TRUE(eventually([&] { return watch.expired(); }, std::chrono::seconds(10)));
}

// ---- construction and the initial name ----

TEST(AppConstruction, FillsTheFormFromHostAndEnvironment) {
  auto host = host_with({"Mic", "Line In"}, {"Speakers"});
  const App app(host, environment_of({{"USER", "aki"}}));
  // Before any change the language is the detected one; local_app overrides it only for tests that
  // compare English text.
  EXPECT_EQ(app.language, detect_language());
  EXPECT_EQ(app.server, default_server_address());
  // The default server ends in ":80"; the invite-link test later relies on that to expect an https
  // link without a port.
  EXPECT_TRUE(app.server.ends_with(":80"));
  EXPECT_TRUE(is_generated_room(app.room)) << app.room;
  EXPECT_EQ(app.name, "aki");
  EXPECT_THAT(app.input_devices, ElementsAre("Mic", "Line In"));
  EXPECT_THAT(app.output_devices, ElementsAre("Speakers"));
  EXPECT_FALSE(app.session.has_value());
  EXPECT_FALSE(app.start_error.has_value());
  EXPECT_FALSE(app.device_status.has_value());
  EXPECT_FALSE(app.copied_at.has_value());
  // All four choices start at 0, the system default (device_choice_label maps 0 to the fallback
  // text).
  EXPECT_EQ(app.input_choice, 0u);
  EXPECT_EQ(app.output_choice, 0u);
  EXPECT_EQ(app.pending_input_choice, 0u);
  EXPECT_EQ(app.pending_output_choice, 0u);
  EXPECT_FALSE(app.pcm16);
  EXPECT_FALSE(app.confirm_leave);
  EXPECT_FALSE(app.devices_panel_open);
}

TEST(AppConstruction, FailedEnumerationGivesEmptyLists) {
  // A failed enumeration at construction leaves both lists empty instead of failing the App.
  auto host = make_default_fake_host();
  host->enumeration_fails = true;
  const App app(host, no_environment);
  EXPECT_THAT(app.input_devices, IsEmpty());
  EXPECT_THAT(app.output_devices, IsEmpty());
}

struct NameCase {
  const char* name;
  std::map<std::string, std::string> variables;
  std::string expected;
};

// Precedence: USER if set and valid UTF-8, else USERNAME if set and valid, else "player". The
// value is used untrimmed, and an empty USER counts as set. Every malformed UTF-8 row (stray byte,
// overlong form, surrogate, cut-off sequence, value past U+10FFFF) is rejected and falls through
// to the next source.
TEST(InitialDisplayName, TakesUserThenUsernameThenPlayer) {
  const NameCase cases[] = {
      {"USER", {{"USER", "aki"}, {"USERNAME", "bo"}}, "aki"},
      {"USERNAME when USER is unset", {{"USERNAME", "bo"}}, "bo"},
      {"neither", {}, "player"},
      {"not trimmed", {{"USER", "  aki "}}, "  aki "},
      {"empty USER is still set", {{"USER", ""}, {"USERNAME", "bo"}}, ""},
      {"Japanese", {{"USER", "さくら"}}, "さくら"},
      {"invalid byte in USER", {{"USER", "a\xFF"}, {"USERNAME", "bo"}}, "bo"},
      {"overlong encoding", {{"USER", "\xC0\xAF"}, {"USERNAME", "bo"}}, "bo"},
      {"surrogate", {{"USER", "\xED\xA0\x80"}}, "player"},
      {"truncated sequence", {{"USER", "\xE3\x81"}, {"USERNAME", "\xF0\x9F\x8E\xB8"}}, "\xF0\x9F\x8E\xB8"},
      {"beyond U+10FFFF", {{"USER", "\xF4\x90\x80\x80"}}, "player"},
      {"both invalid", {{"USER", "\x80"}, {"USERNAME", "\xFE"}}, "player"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(initial_display_name(environment_of(c.variables)), c.expected) << c.name;
  }
}

// ---- Join ----

TEST(TrimWhiteSpace, RemovesOuterWhiteSpaceOnly) {
  // Trimming removes ASCII white space and Unicode spaces such as U+3000, U+00A0 and U+2003, at
  // both ends only; a space between words stays. An all-space input becomes empty, and a
  // multi-byte letter like "é" is kept whole, so trimming never cuts inside a UTF-8 sequence.
  const std::pair<const char*, const char*> cases[] = {
      {"  band practice  ", "band practice"},
      {"\t\r\n jam \n", "jam"},
      {"\u3000練習\u3000", "練習"},
      {"\u00A0x\u2003", "x"},
      {"a\u3000b", "a\u3000b"},
      {"   ", ""},
      {"", ""},
      {"é", "é"},
      {"x", "x"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(trim_white_space(input), expected) << '"' << input << '"';
  }
}

struct JoinCase {
  const char* name;
  std::string server;
  std::string room;
  std::string user;
  std::string expected_server;
  std::string expected_room;  // empty: a generated room
  std::string expected_name;
};

// join_config trims server, room and name; a blank or empty room becomes a generated room and a
// blank or empty name becomes "anonymous". The form fields themselves keep the raw text, checked
// after each row.
TEST(JoinConfig, TrimsAndFillsBlanks) {
  const JoinCase cases[] = {
      {"as typed", "host:80", "jam", "aki", "host:80", "jam", "aki"},
      {"outer spaces dropped, inner kept", " host:80 ", "  band practice ", " Aki Mori ", "host:80", "band practice",
       "Aki Mori"},
      {"blank room generated", "host:80", "   ", "aki", "host:80", "", "aki"},
      {"empty room generated", "host:80", "", "aki", "host:80", "", "aki"},
      {"blank name is anonymous", "host:80", "jam", " \t ", "host:80", "jam", "anonymous"},
      {"empty name is anonymous", "host:80", "jam", "", "host:80", "jam", "anonymous"},
  };
  for (const auto& c : cases) {
    // A fresh App per row, so nothing from one row leaks into the next.
    App app(make_default_fake_host(), no_environment);
    app.server = c.server;
    app.room = c.room;
    app.name = c.user;
    const SessionConfig config = app.join_config();
    EXPECT_EQ(config.server, c.expected_server) << c.name;
    // An empty expected_room marks a row whose room must be generated; its value is random, so
    // only its shape is checked.
    if (c.expected_room.empty()) {
      EXPECT_TRUE(is_generated_room(config.room)) << c.name << ": " << config.room;
    } else {
      EXPECT_EQ(config.room, c.expected_room) << c.name;
    }
    EXPECT_EQ(config.name, c.expected_name) << c.name;
    EXPECT_EQ(app.room, c.room) << c.name << ": the form keeps what was typed";
    EXPECT_EQ(app.name, c.user) << c.name;
  }
}

TEST(JoinConfig, CarriesDeviceChoicesAndPcm16AndKeepsEngineDefaults) {
  App app(host_with({"Mic", "Line In"}, {"Speakers", "Phones"}), no_environment);
  // Choice 0 means the system default, passed on as nullopt rather than as a device name.
  EXPECT_EQ(app.join_config().input_device, std::nullopt);
  EXPECT_EQ(app.join_config().output_device, std::nullopt);
  EXPECT_FALSE(app.join_config().pcm16);

  // Choice 2 is the second input, "Line In"; choice 1 is the first output, "Speakers".
  app.input_choice = 2;
  app.output_choice = 1;
  app.pcm16 = true;
  const SessionConfig config = app.join_config();
  EXPECT_EQ(config.input_device, std::optional<std::string>("Line In"));
  EXPECT_EQ(config.output_device, std::optional<std::string>("Speakers"));
  EXPECT_TRUE(config.pcm16);
  // Settings the form does not expose must equal a default-built SessionConfig.
  const SessionConfig defaults;
  EXPECT_EQ(config.jitter_target_frames, defaults.jitter_target_frames);
  EXPECT_EQ(config.opus_bitrate, defaults.opus_bitrate);
  EXPECT_EQ(config.buffer_frames, defaults.buffer_frames);
  EXPECT_EQ(config.reverb_percent, defaults.reverb_percent);
}

struct JoinFailureCase {
  const char* name;
  std::vector<std::string> inputs;
  std::set<std::string> build_fails;
  std::size_t input_choice;
  std::string expected_error;
};

TEST(Join, FailureShowsTheFullErrorChainAndChangesNothingElse) {
  // Row 1 has no input device, so no default exists; row 2 picks choice 1 ("Mic"), which the host
  // refuses to build. The expected error is the whole chain joined with ": ".
  const JoinFailureCase cases[] = {
      {"no input device at all", {}, {}, 0, "no default input device"},
      {"device cannot be built", {"Mic"}, {"Mic"}, 1, "build input stream: device unavailable"},
  };
  for (const auto& c : cases) {
    auto host = host_with(c.inputs, {"Speakers"});
    host->build_fails = c.build_fails;
    App app = local_app(host);
    app.room = " jam ";
    app.input_choice = c.input_choice;
    // Set beforehand to show that a failed join replaces an earlier error instead of keeping it.
    app.start_error = "earlier failure";

    EXPECT_FALSE(app.join()) << c.name;
    EXPECT_FALSE(app.session.has_value()) << c.name;
    EXPECT_EQ(app.start_error, std::optional<std::string>(c.expected_error)) << c.name;
    EXPECT_EQ(app.start_error_line(), std::optional<std::string>("Could not start: " + c.expected_error)) << c.name;
    // A failed join leaves the form exactly as typed, untrimmed room and chosen device included.
    EXPECT_EQ(app.room, " jam ") << c.name;
    EXPECT_EQ(app.input_choice, c.input_choice) << c.name;
  }
}

TEST(Join, SuccessAfterFailureClearsTheErrorAndSetsUpTheSessionScreen) {
  auto host = host_with({"Mic", "Line In"}, {"Speakers", "Phones"});
  // Choice 2 selects "Line In", so the first join below fails to build its input stream.
  host->build_fails = {"Line In"};
  App app = local_app(host);
  app.room = "  band practice ";
  app.name = "  ";
  app.input_choice = 2;
  app.output_choice = 2;
  ASSERT_FALSE(app.join());
  ASSERT_TRUE(app.start_error.has_value());

  host->build_fails.clear();
  // Pending choices that differ from the joined ones; a successful join overwrites them with the
  // choices it joined with (2 and 2), as checked below.
  app.pending_input_choice = 1;
  app.pending_output_choice = 0;
  app.device_status = "Input switched";
  app.copied_at = UiClock::now();
  // Success clears start_error, device_status and copied_at, so messages from before the join do
  // not show on the session screen.
  ASSERT_TRUE(app.join());

  ASSERT_TRUE(app.session.has_value());
  EXPECT_FALSE(app.start_error.has_value());
  EXPECT_FALSE(app.start_error_line().has_value());
  EXPECT_FALSE(app.device_status.has_value());
  EXPECT_FALSE(app.copied_at.has_value());
  EXPECT_EQ(app.pending_input_choice, 2u);
  EXPECT_EQ(app.pending_output_choice, 2u);
  // The config stored in shared state is the trimmed one; the room heading uses it too.
  const SessionConfig& joined = app.session->shared->config;
  EXPECT_EQ(joined.room, "band practice");
  EXPECT_EQ(joined.name, "anonymous");
  EXPECT_EQ(joined.input_device, std::optional<std::string>("Line In"));
  EXPECT_EQ(app.room_heading(), "Room: band practice");
  // Output choice 2 is the second output, so both streams run on the non-default devices.
  EXPECT_NE(host->live_stream(DeviceKind::input, "Line In"), nullptr);
  EXPECT_NE(host->live_stream(DeviceKind::output, "Phones"), nullptr);
  // Ends the session so no worker thread is still running when the test returns.
  leave_and_wait(app);
}

TEST(Join, BlankRoomJoinsAGeneratedRoomAndTheFieldStays) {
  App app = local_app(make_default_fake_host());
  app.room = "   ";
  ASSERT_TRUE(app.join());
  // Read from shared state, the only place the generated room appears; the form field stays blank.
  const std::string joined = app.session->shared->config.room;
  EXPECT_TRUE(is_generated_room(joined)) << joined;
  EXPECT_EQ(app.room_heading(), "Room: " + joined);
  EXPECT_EQ(app.room, "   ");
  leave_and_wait(app);
}

// ---- Leave ----

TEST(Leave, CancelKeepsTheSessionAndLeaveNowEndsItKeepingTheForm) {
  auto host = make_default_fake_host();
  App app = local_app(host);
  app.room = "jam";
  app.input_choice = 1;
  ASSERT_TRUE(app.join());
  // The test keeps its own shared_ptr so it can still read running after leave; it is released and
  // awaited at the end.
  auto shared = app.session->shared;

  // ask_leave only raises the confirmation; cancel_leave lowers it and the session keeps running.
  app.ask_leave();
  EXPECT_TRUE(app.confirm_leave);
  app.cancel_leave();
  EXPECT_FALSE(app.confirm_leave);
  EXPECT_TRUE(app.session.has_value());
  EXPECT_TRUE(shared->running.load());

  app.ask_leave();
  app.leave();
  EXPECT_FALSE(app.confirm_leave);
  EXPECT_FALSE(app.session.has_value());
  EXPECT_FALSE(shared->running.load());
  // The last two host events show the input stream dropped before the output stream.
  const auto events = host->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(events.end() - 2, events.end()),
              ElementsAre("drop input Mic", "drop output Speakers"));
  EXPECT_EQ(app.room, "jam");
  EXPECT_EQ(app.input_choice, 1u);
  // Without a session the room heading is empty, while the form keeps the room and device choice
  // for a later join.
  EXPECT_EQ(app.room_heading(), "");

  std::weak_ptr<SessionShared> watch = shared;
  shared.reset();
  ASSERT_TRUE(eventually([&] { return watch.expired(); }, std::chrono::seconds(10)));
}

TEST(Leave, WithoutSessionDoesNothing) {
  App app(make_default_fake_host(), no_environment);
  // leave with no session still clears the confirmation flag.
  app.confirm_leave = true;
  app.leave();
  EXPECT_FALSE(app.confirm_leave);
  EXPECT_FALSE(app.session.has_value());
}

// ---- Rescan ----

struct RescanCase {
  const char* name;
  std::vector<std::string> before;
  std::vector<std::string> after;
  bool enumeration_fails;
  std::size_t choice, pending;                    // input; the output uses them swapped
  std::size_t expected_choice, expected_pending;  // likewise
};

TEST(RescanDevices, ChoicesFollowTheirNames) {
  // Choices are indices where 0 is the system default and i is the (i-1)th name. After a rescan
  // each nonzero choice follows its name: in "moved device", choice 3 (C) in A,B,C becomes 1 in
  // C,A and pending 1 (A) becomes 2. A vanished name falls back to 0, duplicates resolve to the
  // first match, and a failed enumeration empties the lists and resets all choices to 0.
  const RescanCase cases[] = {
      {"unchanged", {"A", "B"}, {"A", "B"}, false, 2, 1, 2, 1},
      {"moved device keeps its choice", {"A", "B", "C"}, {"C", "A"}, false, 3, 1, 1, 2},
      {"vanished device falls back to default", {"A", "B", "C"}, {"A", "C"}, false, 2, 3, 0, 2},
      {"default stays default", {"A"}, {"B", "A"}, false, 0, 1, 0, 2},
      {"duplicate names: the first", {"B"}, {"X", "B", "B"}, false, 1, 1, 2, 2},
      {"new device appears", {"A"}, {"N", "A"}, false, 1, 0, 2, 0},
      {"everything vanished", {"A", "B"}, {}, false, 1, 2, 0, 0},
      {"enumeration fails", {"A", "B"}, {"A", "B"}, true, 1, 2, 0, 0},
  };
  for (const auto& c : cases) {
    App app(host_with(c.before, c.before), no_environment);
    app.input_choice = c.choice;
    app.pending_input_choice = c.pending;
    // Output uses the same lists with choice and pending swapped, so one row checks both
    // directions with different values.
    app.output_choice = c.pending;
    app.pending_output_choice = c.choice;
    auto replugged = host_with(c.after, c.after);
    replugged->enumeration_fails = c.enumeration_fails;
    // Replacing the host changes nothing by itself; only the next rescan reads it.
    app.host = replugged;

    app.rescan_devices();

    const auto expected_list = c.enumeration_fails ? std::vector<std::string>{} : c.after;
    EXPECT_EQ(app.input_devices, expected_list) << c.name;
    EXPECT_EQ(app.output_devices, expected_list) << c.name;
    EXPECT_EQ(app.input_choice, c.expected_choice) << c.name;
    EXPECT_EQ(app.pending_input_choice, c.expected_pending) << c.name;
    EXPECT_EQ(app.output_choice, c.expected_pending) << c.name;
    EXPECT_EQ(app.pending_output_choice, c.expected_choice) << c.name;
  }
}

// update_devices_panel(open) rescans only when the panel goes from closed to open; staying open or
// staying closed never rescans.
TEST(RescanDevices, OpeningTheDevicesPanelRescansOncePerOpening) {
  App app(host_with({"A"}, {"Out"}), no_environment);
  app.host = host_with({"A", "B"}, {"Out"});
  app.update_devices_panel(false);
  EXPECT_THAT(app.input_devices, ElementsAre("A")) << "closed panel: no rescan";
  EXPECT_FALSE(app.devices_panel_open);

  app.update_devices_panel(true);
  EXPECT_THAT(app.input_devices, ElementsAre("A", "B")) << "opened: rescanned";
  EXPECT_TRUE(app.devices_panel_open);

  app.host = host_with({"C"}, {"Out"});
  app.update_devices_panel(true);
  EXPECT_THAT(app.input_devices, ElementsAre("A", "B")) << "kept open: no second rescan";

  app.update_devices_panel(false);
  EXPECT_FALSE(app.devices_panel_open);
  app.update_devices_panel(true);
  EXPECT_THAT(app.input_devices, ElementsAre("C")) << "reopened: rescanned again";
}

// ---- Apply ----

struct ApplyCase {
  const char* name;
  Language language;
  std::size_t input_choice, pending_input, output_choice, pending_output;
  MaybeError input_error, output_error;
  std::vector<std::string> expected_calls;
  std::string expected_status;
  std::size_t expected_input_choice, expected_output_choice;
};

TEST(ApplyDeviceChanges, SwitchesInputThenOutputAndReportsEach) {
  // An error with causes; the status shows it as "build input stream: device unavailable: busy".
  const Error chained{"build input stream", {"device unavailable", "busy"}};
  // A switcher runs only for a direction whose pending choice differs from the current one, input
  // before output. Success moves the current choice to the pending one, failure keeps it, and the
  // results are joined with " / ". With no change the status is a localized "Nothing to change".
  // Pending choices stay as set in every row.
  const ApplyCase cases[] = {
      {"nothing changed", Language::English, 1, 1, 0, 0, {}, {}, {}, "Nothing to change", 1, 0},
      {"input only", Language::English, 0, 2, 1, 1, {}, {}, {"in In2"}, "Input switched", 2, 1},
      {"output only", Language::English, 1, 1, 0, 1, {}, {}, {"out Out1"}, "Output switched", 1, 1},
      {"both", Language::English, 1, 2, 2, 1, {}, {}, {"in In2", "out Out1"}, "Input switched / Output switched", 2,
       1},
      {"back to the default input", Language::English, 2, 0, 0, 0, {}, {}, {"in default"}, "Input switched", 0, 0},
      {"input fails, output succeeds", Language::English, 1, 2, 0, 2, chained, {}, {"in In2", "out Out2"},
       "Could not switch input: build input stream: device unavailable: busy / Output switched", 1, 2},
      {"input succeeds, output fails", Language::English, 0, 1, 0, 1, {}, make_error("no output device"),
       {"in In1", "out Out1"}, "Input switched / Could not switch output: no output device", 1, 0},
      {"both fail", Language::English, 0, 1, 0, 1, make_error("a"), make_error("b"), {"in In1", "out Out1"},
       "Could not switch input: a / Could not switch output: b", 0, 0},
      {"in Japanese", Language::Japanese, 0, 1, 0, 1, {}, make_error("x"), {"in In1", "out Out1"},
       "入力を切り替えました / 出力切替に失敗: x", 1, 0},
      {"nothing, in Korean", Language::Korean, 0, 0, 0, 0, {}, {}, {}, "변경 사항이 없습니다", 0, 0},
  };
  for (const auto& c : cases) {
    App app(host_with({"In1", "In2"}, {"Out1", "Out2"}), no_environment);
    app.language = c.language;
    app.input_choice = c.input_choice;
    app.pending_input_choice = c.pending_input;
    app.output_choice = c.output_choice;
    app.pending_output_choice = c.pending_output;
    app.device_status = "earlier result";
    std::vector<std::string> calls;
    // Makes a switcher that logs its direction and device (nullopt logged as "default", i.e.
    // choice 0) and returns the prepared outcome. calls is shared by reference, so the log keeps
    // the order across both switchers.
    const auto recorder = [&calls](const char* direction, const MaybeError& outcome) {
      return [&calls, direction, outcome](const std::optional<std::string>& device) {
        calls.push_back(std::string(direction) + " " + device.value_or("default"));
        return outcome;
      };
    };

    app.apply_device_changes(recorder("in", c.input_error), recorder("out", c.output_error));

    EXPECT_EQ(calls, c.expected_calls) << c.name;
    EXPECT_EQ(app.device_status, std::optional<std::string>(c.expected_status)) << c.name;
    EXPECT_EQ(app.input_choice, c.expected_input_choice) << c.name;
    EXPECT_EQ(app.output_choice, c.expected_output_choice) << c.name;
    EXPECT_EQ(app.pending_input_choice, c.pending_input) << c.name;
    EXPECT_EQ(app.pending_output_choice, c.pending_output) << c.name;
  }
}

TEST(ApplyDeviceChanges, SwitchesTheRunningSessionsStreams) {
  auto host = host_with({"Mic", "Line In"}, {"Speakers", "Phones"});
  // Only output choice 2 ("Phones") fails to build, so input switches and output stays on the
  // default.
  host->build_fails = {"Phones"};
  App app = local_app(host);
  ASSERT_TRUE(app.join());
  app.pending_input_choice = 2;
  app.pending_output_choice = 2;

  // Without injected switchers the running session's own streams are switched.
  app.apply_device_changes();

  EXPECT_EQ(app.device_status,
            std::optional<std::string>("Input switched / Could not switch output: build output stream: device unavailable"));
  EXPECT_EQ(app.input_choice, 2u);
  EXPECT_EQ(app.output_choice, 0u);
  // The input stream moved from Mic to Line In; output still runs on Speakers, the host's default
  // output.
  EXPECT_NE(host->live_stream(DeviceKind::input, "Line In"), nullptr);
  EXPECT_EQ(host->live_stream(DeviceKind::input, "Mic"), nullptr);
  EXPECT_NE(host->live_stream(DeviceKind::output, "Speakers"), nullptr);
  leave_and_wait(app);

  // After leaving, apply switches nothing: the choice and the previous status are both left as
  // they were.
  app.pending_input_choice = 1;
  app.apply_device_changes();
  EXPECT_EQ(app.input_choice, 2u) << "no session: nothing is switched";
  EXPECT_EQ(app.device_status,
            std::optional<std::string>("Input switched / Could not switch output: build output stream: device unavailable"));
}

// ---- invite link ----

struct LinkCase {
  const char* server;
  const char* room;
  const char* expected;
  bool local;
};

TEST(InviteLink, BuildsTheBrowserLink) {
  // Port 80 gives an https link with no port; a missing port becomes http on 5210; any other port,
  // even ":800" or ":180", gives http with that port. Server and room are trimmed first. Only the
  // characters space # % & + / ? are percent-encoded in the room; "=;'\"" and non-ASCII text stay
  // as typed. The last field gives the expected is_local_link result for the built link.
  const LinkCase cases[] = {
      {"ondara.example:80", "band practice", "https://ondara.example/app.html?room=band%20practice", false},
      {"203.0.113.5", "jam", "http://203.0.113.5:5210/app.html?room=jam", false},
      {"localhost:5210", "jam", "http://localhost:5210/app.html?room=jam", true},
      {"localhost", "jam", "http://localhost:5210/app.html?room=jam", true},
      {"localhost:80", "jam", "https://localhost/app.html?room=jam", true},
      {"127.0.0.1:9000", "jam", "http://127.0.0.1:9000/app.html?room=jam", true},
      {"ondara.example:8080", "jam", "http://ondara.example:8080/app.html?room=jam", false},
      {"ondara.example:800", "jam", "http://ondara.example:800/app.html?room=jam", false},
      {"ondara.example:180", "jam", "http://ondara.example:180/app.html?room=jam", false},
      {"  ondara.example:80 ", " jam  ", "https://ondara.example/app.html?room=jam", false},
      {":80", "jam", "https:///app.html?room=jam", false},
      {"80", "jam", "http://80:5210/app.html?room=jam", false},
      {"", "jam", "http://:5210/app.html?room=jam", false},
      {"h:1", "a#b?c", "http://h:1/app.html?room=a%23b%3Fc", false},
      {"h:1", " #%&+/?", "http://h:1/app.html?room=%23%25%26%2B%2F%3F", false},
      {"h:1", "a b", "http://h:1/app.html?room=a%20b", false},
      {"h:1", "練習 セッション", "http://h:1/app.html?room=練習%20セッション", false},
      {"h:1", "a=b;c'd\"e", "http://h:1/app.html?room=a=b;c'd\"e", false},
      {"h:1", "", "http://h:1/app.html?room=", false},
      {"h:1", "localhost", "http://h:1/app.html?room=localhost", true},
  };
  for (const auto& c : cases) {
    const std::string link = make_invite_link(c.server, c.room);
    EXPECT_EQ(link, c.expected) << '"' << c.server << "\" \"" << c.room << '"';
    EXPECT_EQ(is_local_link(link), c.local) << link;
  }
}

// invite_link reads the App's own server and trims the room field before building the link.
TEST(InviteLink, AppUsesItsServerAndTheTrimmedRoomField) {
  App app(make_default_fake_host(), no_environment);
  app.room = " band practice ";
  EXPECT_EQ(app.invite_link(), make_invite_link(default_server_address(), "band practice"));
  EXPECT_TRUE(app.invite_link().starts_with("https://"));
  EXPECT_TRUE(app.invite_link().ends_with("/app.html?room=band%20practice"));
  EXPECT_EQ(app.invite_link().find(":80/"), std::string::npos);
}

// "%" is itself encoded, so "%20" typed as a room name arrives as the literal text, not as a
// space.
TEST(EncodeRoomForLink, EncodesOnlyTheReservedCharacters) {
  EXPECT_EQ(encode_room_for_link(" #%&+/?"), "%20%23%25%26%2B%2F%3F");
  EXPECT_EQ(encode_room_for_link("%20"), "%2520");
  EXPECT_EQ(encode_room_for_link("한국어"), "한국어");
  EXPECT_EQ(encode_room_for_link(" x "), "%20x%20") << "encoding itself does not trim";
}

// ---- copied note ----

TEST(CopiedNote, VisibleForTwoSecondsAfterEachCopy) {
  App app(make_default_fake_host(), no_environment);
  // A fixed time point instead of now(), so every probe below is exact.
  const auto t0 = UiClock::time_point{} + 1000s;
  EXPECT_FALSE(app.copied_note_visible(t0)) << "never copied";

  app.mark_copied(t0);
  struct Probe {
    std::chrono::milliseconds after;
    bool visible;
  };
  // Visible for the half-open interval [copy, copy + 2 s): 1999 ms still shows, 2000 ms does not.
  for (const Probe probe : {Probe{0ms, true}, Probe{1999ms, true}, Probe{2000ms, false}, Probe{5000ms, false}}) {
    EXPECT_EQ(app.copied_note_visible(t0 + probe.after), probe.visible) << probe.after.count() << " ms";
  }

  // A second copy restarts the window, so the note now lasts until t0 + 3500 ms.
  app.mark_copied(t0 + 1500ms);
  EXPECT_TRUE(app.copied_note_visible(t0 + 3000ms)) << "a second copy restarts the two seconds";
  EXPECT_TRUE(app.copied_note_visible(t0 + 3499ms));
  EXPECT_FALSE(app.copied_note_visible(t0 + 3500ms));
}

// ---- texts and small helpers ----

TEST(AppTexts, FollowTheCurrentLanguage) {
  App app(make_default_fake_host(), no_environment);
  app.server = " host:80 ";
  app.language = Language::English;
  // The server is shown as typed, surrounding spaces included, after the label.
  EXPECT_EQ(app.server_line(), "Server:  host:80 ");
  EXPECT_EQ(app.participant_count_text(0), "(0)");
  EXPECT_STREQ(app.connection_status_text(true), "● Connected");
  EXPECT_STREQ(app.connection_status_text(false), "○ Connecting…");
  EXPECT_FALSE(app.start_error_line().has_value());
  app.start_error = "x: y";
  EXPECT_EQ(app.start_error_line(), std::optional<std::string>("Could not start: x: y"));
  // tr returns the text for a key in the App's current language; EXPECT_STREQ compares content.
  EXPECT_STREQ(app.tr(TextKey::join_button), "Join");

  app.language = Language::Japanese;
  EXPECT_EQ(app.server_line(), "接続先:  host:80 ");
  EXPECT_EQ(app.participant_count_text(3), "(3人)");
  EXPECT_EQ(app.start_error_line(), std::optional<std::string>("開始できません: x: y"));
  EXPECT_STREQ(app.tr(TextKey::join_button), "参加する");

  app.language = Language::Korean;
  EXPECT_EQ(app.participant_count_text(12), "(12명)");
  EXPECT_STREQ(app.connection_status_text(true), "● 연결됨");
}

// "App" only for exactly "udp"; case, trailing space or any other transport gives "Browser". The
// path badge takes no language and shows the same two labels.
TEST(AppTexts, KindBadgeIsAppOnlyForExactlyUdp) {
  App app(make_default_fake_host(), no_environment);
  app.language = Language::English;
  const std::pair<const char*, const char*> cases[] = {
      {"udp", "App"}, {"UDP", "Browser"}, {"", "Browser"}, {"webrtc", "Browser"}, {"udp ", "Browser"}};
  for (const auto& [transport, expected] : cases) {
    EXPECT_STREQ(app.kind_badge_text(transport), expected) << '"' << transport << '"';
  }
  EXPECT_STREQ(path_badge_text(true), "P2P");
  EXPECT_STREQ(path_badge_text(false), "RELAY");
}

TEST(DeviceChoice, LabelAndNameOfAChoice) {
  const std::vector<std::string> devices{"A", "B"};
  const char* fallback = "System default";
  // EXPECT_EQ on const char* compares addresses: for choice 0 and an out-of-range choice the same
  // fallback pointer is returned, while in-range choices are compared by text.
  EXPECT_EQ(device_choice_label(devices, 0, fallback), fallback);
  EXPECT_STREQ(device_choice_label(devices, 1, fallback), "A");
  EXPECT_STREQ(device_choice_label(devices, 2, fallback), "B");
  EXPECT_EQ(device_choice_label(devices, 3, fallback), fallback);
  // chosen_device gives nullopt for 0, out-of-range and empty lists, the form the session config
  // uses for the system default.
  EXPECT_EQ(chosen_device(devices, 0), std::nullopt);
  EXPECT_EQ(chosen_device(devices, 2), std::optional<std::string>("B"));
  EXPECT_EQ(chosen_device(devices, 3), std::nullopt);
  EXPECT_EQ(chosen_device({}, 1), std::nullopt);
}

TEST(Sliders, MapPerMilleToPercentAndBack) {
  struct ToPerMille {
    float percent;
    float max_percent;
    std::uint32_t expected;
  };
  // percent × 10, clamped to [0, max × 10], NaN giving 0. Results never round up: 99.99 gives 999
  // and 0.09 gives 0.
  const ToPerMille cases[] = {
      {150.0f, 200.0f, 1500}, {100.0f, 200.0f, 1000}, {0.0f, 200.0f, 0},     {200.0f, 200.0f, 2000},
      {250.0f, 200.0f, 2000}, {-5.0f, 200.0f, 0},     {57.7f, 100.0f, 577},  {2.3f, 100.0f, 23},
      {0.09f, 100.0f, 0},     {99.99f, 100.0f, 999},  {100.0f, 100.0f, 1000}, {101.0f, 100.0f, 1000},
      {std::numeric_limits<float>::quiet_NaN(), 200.0f, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_to_per_mille(c.percent, c.max_percent), c.expected) << c.percent;
  }
  EXPECT_FLOAT_EQ(per_mille_to_percent(1000), 100.0f);
  EXPECT_FLOAT_EQ(per_mille_to_percent(1500), 150.0f);
  EXPECT_FLOAT_EQ(per_mille_to_percent(0), 0.0f);
  EXPECT_FLOAT_EQ(per_mille_to_percent(2000), 200.0f);
  // Every per-mille value from 0 to 2000 must survive the float round trip unchanged, so a slider
  // never drifts on redraw.
  for (std::uint32_t per_mille = 0; per_mille <= 2000; ++per_mille) {
    ASSERT_EQ(percent_to_per_mille(per_mille_to_percent(per_mille), 200.0f), per_mille);
  }
}

TEST(Sliders, WidthAndMeterFill) {
  // Width is available minus 70 with a floor of 120: 300 gives 230, 191 gives 121, and 190 or less
  // gives 120.
  const std::pair<float, float> widths[] = {{300.0f, 230.0f}, {191.0f, 121.0f}, {190.0f, 120.0f}, {0.0f, 120.0f}};
  for (const auto& [available, expected] : widths) {
    EXPECT_FLOAT_EQ(slider_width(available), expected) << available;
  }
  // Meter fill is clamped to [0, 1]; NaN shows empty and infinity full.
  const std::pair<float, float> levels[] = {
      {-1.0f, 0.0f}, {0.0f, 0.0f}, {0.5f, 0.5f}, {1.0f, 1.0f}, {1.7f, 1.0f},
      {std::numeric_limits<float>::quiet_NaN(), 0.0f}, {std::numeric_limits<float>::infinity(), 1.0f}};
  for (const auto& [level, expected] : levels) {
    EXPECT_FLOAT_EQ(level_fraction(level), expected) << level;
  }
}

// ---- peers, statistics and the log ----

TEST(PeerStatistics, RttAndBufferLines) {
  // Microseconds shown as milliseconds with one decimal, rounded: 1234 gives 1.2, 1299 gives 1.3,
  // 49 gives 0.0.
  const std::pair<std::uint64_t, const char*> rtts[] = {
      {0, "rtt 0.0ms"}, {1234, "rtt 1.2ms"}, {1299, "rtt 1.3ms"}, {49, "rtt 0.0ms"}, {150000, "rtt 150.0ms"}};
  for (const auto& [rtt_us, expected] : rtts) {
    EXPECT_EQ(rtt_text(rtt_us), expected) << rtt_us;
  }
  // Arguments are held frames, target frames, concealed and dropouts; frames are 2.5 ms each, so 3
  // held is 7.5 ms and 4 target is 10.0 ms.
  EXPECT_EQ(peer_buffer_line(Language::English, 3, 4, 5, 6),
            "buffer 7.5ms / target 10.0ms · concealed 5 · dropouts 6");
  EXPECT_EQ(peer_buffer_line(Language::English, 0, 60, 0, 0),
            "buffer 0.0ms / target 150.0ms · concealed 0 · dropouts 0");
  EXPECT_EQ(peer_buffer_line(Language::Japanese, 1, 2, 3, 4), "バッファ 2.5ms / 目標 5.0ms · 補完 3 · 途切れ 4");
  EXPECT_EQ(peer_buffer_line(Language::Korean, 1, 2, 3, 4), "버퍼 2.5ms / 목표 5.0ms · 보정 3 · 끊김 4");
}

std::shared_ptr<SessionShared> idle_shared_state() {
  // A UDP socket on a free loopback port gives a SessionShared with no session threads running,
  // enough for reading peers, the log and toggles.
  auto socket = UdpSocket::bind("127.0.0.1", 0);
  EXPECT_TRUE(socket.ok());
  return std::make_shared<SessionShared>(SessionConfig{}, std::move(*socket));
}

std::shared_ptr<PeerInfo> peer(std::uint32_t id, std::string name, std::string transport) {
  auto made = make_peer(id, std::move(name), std::move(transport), 2);
  EXPECT_TRUE(made.ok());
  return *made;
}

TEST(PeerCards, ReadEveryFieldOfAPeer) {
  // The buffer line below shows target 5.0 ms, i.e. 2 frames, for this fresh peer.
  auto aki = peer(7, "Aki", "udp");
  aki->rtt_us.store(1234);
  // A level of 1.5 is clamped to 1.0 on the card, as in level_fraction.
  aki->level.store(1.5f);
  aki->volume.store(0);

  PeerCard card = read_peer_card(*aki, Language::English);
  EXPECT_EQ(card.id, 7u);
  EXPECT_EQ(card.name, "Aki");
  EXPECT_EQ(card.id_text, "#7");
  EXPECT_TRUE(card.is_app);
  EXPECT_FALSE(card.is_direct);
  EXPECT_EQ(card.rtt_text, "rtt 1.2ms");
  EXPECT_FLOAT_EQ(card.level, 1.0f);
  EXPECT_EQ(card.volume, 0u);
  EXPECT_EQ(card.buffer_line, "buffer 0.0ms / target 5.0ms · concealed 0 · dropouts 0");

  // Setting a direct address makes the card direct; renaming shows on the next read, which takes
  // every value at that moment.
  aki->direct.set(SocketAddress::v4(127, 0, 0, 1, 4000));
  aki->name.set("Aki M");
  card = read_peer_card(*aki, Language::Korean);
  EXPECT_TRUE(card.is_direct);
  EXPECT_EQ(card.name, "Aki M");
  EXPECT_EQ(card.buffer_line, "버퍼 0.0ms / 목표 5.0ms · 보정 0 · 끊김 0");

  // A peer whose transport is not exactly "udp" is not shown as an app.
  EXPECT_FALSE(read_peer_card(*peer(9, "web", "webrtc"), Language::English).is_app);
}

TEST(PeerCards, SortedById) {
  auto shared = idle_shared_state();
  EXPECT_THAT(sorted_peers(*shared), IsEmpty());
  // Inserted out of order; sorted_peers must return them by ascending id.
  shared->peers.with([](PeerTable& table) {
    for (std::uint32_t id : {7u, 3u, 12u}) table.emplace(id, peer(id, "p" + std::to_string(id), "udp"));
  });
  std::vector<std::uint32_t> ids;
  for (const auto& entry : sorted_peers(*shared)) ids.push_back(entry->id);
  EXPECT_THAT(ids, ElementsAre(3u, 7u, 12u));
}

TEST(LogPanel, NewestTwelveLinesNewestFirst) {
  struct LogCase {
    int lines;
    std::size_t expected_count;
  };
  // At most twelve lines, newest first; 250 lines checks that only the newest twelve come back
  // however many were pushed.
  for (const LogCase c : {LogCase{0, 0}, LogCase{3, 3}, LogCase{12, 12}, LogCase{13, 12}, LogCase{30, 12},
                          LogCase{250, 12}}) {
    auto shared = idle_shared_state();
    shared->log.with([&](LogRing& log) {
      for (int i = 1; i <= c.lines; ++i) log.push("line " + std::to_string(i));
    });
    std::vector<std::string> expected;
    // Counts down from the last pushed line, so expected is newest first.
    for (int i = c.lines; i > c.lines - static_cast<int>(c.expected_count); --i) {
      expected.push_back("line " + std::to_string(i));
    }
    EXPECT_THAT(newest_log_lines(*shared), ElementsAreArray(expected)) << c.lines << " lines";
  }
}

TEST(Toggles, InvertMonitorAndMute) {
  auto shared = idle_shared_state();
  // Monitor and mute start false, and each toggle flips only its own flag.
  toggle_monitor(*shared);
  EXPECT_TRUE(shared->monitor.load());
  EXPECT_FALSE(shared->mute.load());
  toggle_mute(*shared);
  EXPECT_TRUE(shared->mute.load());
  toggle_monitor(*shared);
  toggle_mute(*shared);
  EXPECT_FALSE(shared->monitor.load());
  EXPECT_FALSE(shared->mute.load());
}

}  // namespace
}  // namespace ondara
