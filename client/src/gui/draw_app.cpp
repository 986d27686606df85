#include "gui/draw_app.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <string_view>

#include "gui/draw_widgets.h"

namespace ondara {
namespace {

// One entry of a drop-down list. The text is drawn as it stands: a device name is shown whole,
// even one that holds "##", which ImGui would read as the start of an identifier in a label.
bool list_entry(std::size_t index, std::string_view text, bool selected) {
  ImGui::PushID(static_cast<int>(index));
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 extent = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  const bool clicked = ImGui::Selectable("##entry", selected, ImGuiSelectableFlags_SpanAvailWidth, extent);
  ImGui::GetWindowDrawList()->AddText(pos, default_text_colour(), text.data(), text.data() + text.size());
  if (selected) ImGui::SetItemDefaultFocus();
  ImGui::PopID();
  return clicked;
}

}  // namespace

void draw_device_picker(const char* id, const std::vector<std::string>& devices, std::size_t& choice,
                        const char* default_text, float width) {
  if (width > 0.0f) ImGui::SetNextItemWidth(width);
  if (!ImGui::BeginCombo(id, device_choice_label(devices, choice, default_text))) return;
  if (list_entry(0, default_text, choice == 0)) choice = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (list_entry(i + 1, devices[i], choice == i + 1)) choice = i + 1;
  }
  ImGui::EndCombo();
}

void draw_app(App& app) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // No title, frame or resizing of its own; a scroll bar only when a screen is taller than the
  // window (the connection form does not fit the minimum height of 480).
  constexpr ImGuiWindowFlags central = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("##central", nullptr, central);
  ImGui::PopStyleVar(2);
  if (app.session) {
    draw_session_screen(app);
  } else {
    draw_connection_screen(app);
  }
  ImGui::End();
}

}  // namespace ondara
