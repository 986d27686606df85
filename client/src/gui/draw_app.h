// The window's screens, each drawn from the App every frame with Dear ImGui. The App holds all
// state; these functions only lay out widgets, read it and call its operations. All of them run
// on the user-interface thread between ImGui::NewFrame and ImGui::Render.
#pragma once

#include "gui/app.h"

namespace ondara {

// One frame: the central area over the whole window, holding the session screen while a
// session runs and the connection screen otherwise.
void draw_app(App& app);

// The connection form: language list, title, room and name, devices, PCM16 option, Join.
void draw_connection_screen(App& app);

// The room: header with Leave and the invite link, own controls and meters, one card per peer
// in id order, the help text and the log. Requires a running session.
void draw_session_screen(App& app);

// The collapsible "Change devices" panel of the controls card. Requires a running session.
void draw_devices_panel(App& app);

// The collapsible "Log" panel: the newest log lines of the session, newest first.
void draw_log_panel(App& app, SessionShared& shared);

// A drop-down list of the default entry and the device names, bound to `choice` (0: default,
// k ≥ 1: devices[k−1]). `width` 0 keeps ImGui's default width.
void draw_device_picker(const char* id, const std::vector<std::string>& devices, std::size_t& choice,
                        const char* default_text, float width = 0.0f);

}  // namespace ondara
