// The two collapsible panels of the session screen: Change devices and Log.
#include <imgui.h>

#include "gui/draw_app.h"
#include "gui/draw_widgets.h"

namespace ondara {
namespace {

constexpr float live_picker_width = 240.0f;

}  // namespace

void draw_devices_panel(App& app) {
  // ImGui remembers whether a tree node is open under an identifier made from its label, for as
  // long as the program runs; every panel starts closed.
  const bool body_drawn = ImGui::TreeNodeEx(app.tr(TextKey::change_devices), ImGuiTreeNodeFlags_None);
  if (body_drawn) {
    draw_device_picker("##live_in", app.input_devices, app.pending_input_choice, app.tr(TextKey::default_input),
                       live_picker_width);
    draw_device_picker("##live_out", app.output_devices, app.pending_output_choice, app.tr(TextKey::default_output),
                       live_picker_width);
    if (ImGui::Button(app.tr(TextKey::apply_button))) app.apply_device_changes();
    if (app.device_status) small_note(*app.device_status);
    ImGui::TreePop();
  }
  app.update_devices_panel(body_drawn);
}

void draw_log_panel(App& app, SessionShared& shared) {
  if (!ImGui::TreeNodeEx(app.tr(TextKey::log_title), ImGuiTreeNodeFlags_None)) return;
  for (const std::string& line : newest_log_lines(shared)) small_note(line);
  ImGui::TreePop();
}

}  // namespace ondara
