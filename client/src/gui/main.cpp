// ondara: the desktop client. One GLFW window with an OpenGL 3 context, Dear ImGui drawing the
// App's screens into it, until the window is closed. Command-line arguments are ignored; nothing
// is read from or written to disk.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "core/rtaudio_host.h"
#include "gui/app.h"
#include "gui/draw_app.h"
#include "gui/fonts.h"
#include "gui/style.h"

namespace {

using namespace ondara;

constexpr int window_width = 440;
constexpr int window_height = 640;
constexpr int min_window_width = 380;
constexpr int min_window_height = 480;
constexpr const char* glsl_version = "#version 130";

// "what: GLFW's description of its last error", or just `what` when GLFW has none.
std::string glfw_failure(const std::string& what) {
  const char* description = nullptr;
  glfwGetError(&description);
  return description != nullptr ? what + ": " + description : what;
}

int fail(const std::string& text) {
  std::cerr << "Error: " << text << std::endl;
  return 1;
}

// GLFW from glfwInit to glfwTerminate.
struct GlfwLibrary {
  GlfwLibrary() = default;
  ~GlfwLibrary() { glfwTerminate(); }
  GlfwLibrary(const GlfwLibrary&) = delete;
  GlfwLibrary& operator=(const GlfwLibrary&) = delete;
};

struct WindowDeleter {
  void operator()(GLFWwindow* window) const { glfwDestroyWindow(window); }
};
using WindowHandle = std::unique_ptr<GLFWwindow, WindowDeleter>;

// The ImGui context with its GLFW and OpenGL 3 back ends, for as long as it lives.
class ImGuiLayer {
 public:
  explicit ImGuiLayer(GLFWwindow* window) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Nothing is remembered between runs: no imgui.ini, no log file.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    // Fails when the OpenGL functions cannot be loaded from the context.
    ready_ = ImGui_ImplOpenGL3_Init(glsl_version);
  }
  ~ImGuiLayer() {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
  }
  ImGuiLayer(const ImGuiLayer&) = delete;
  ImGuiLayer& operator=(const ImGuiLayer&) = delete;
  bool ready() const { return ready_; }

 private:
  bool ready_ = false;
};

WindowHandle open_window() {
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  WindowHandle window(glfwCreateWindow(window_width, window_height, "Ondara", nullptr, nullptr));
  if (!window) return window;
  glfwSetWindowSizeLimits(window.get(), min_window_width, min_window_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window.get());
  glfwSwapInterval(1);
  return window;
}

void render_frame(GLFWwindow* window, App& app) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  draw_app(app);
  ImGui::Render();
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  const ImVec4 background = ImGui::ColorConvertU32ToFloat4(panel_colour);
  glClearColor(background.x, background.y, background.z, background.w);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

void run_frames(GLFWwindow* window, App& app) {
  const double redraw_interval_s = std::chrono::duration<double>(max_redraw_interval).count();
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  while (!glfwWindowShouldClose(window)) {
    // Wakes on input or after the interval, so meters and statistics move without user input
    // and an idle window does not spin (the swap interval does not throttle everywhere).
    glfwWaitEventsTimeout(redraw_interval_s);
    render_frame(window, app);
    // The first frame uploaded the atlas to the GPU; the CPU copy (tens of MB) is not needed again.
    if (atlas.TexPixelsAlpha8 != nullptr || atlas.TexPixelsRGBA32 != nullptr) atlas.ClearTexData();
  }
}

}  // namespace

int main() {
  if (glfwInit() == GLFW_FALSE) return fail(glfw_failure("cannot initialise GLFW"));
  const GlfwLibrary glfw;
  const WindowHandle window = open_window();
  if (!window) return fail(glfw_failure("cannot create the window"));
  const ImGuiLayer imgui(window.get());
  if (!imgui.ready()) return fail("cannot use the window's OpenGL 3 context");
  install_fonts(*ImGui::GetIO().Fonts);
  install_style(ImGui::GetStyle());
  App app(make_system_audio_host());
  run_frames(window.get(), app);
  // Closing the window ends the program at once: a running session is not left in order (no
  // close frame goes out); its threads simply end with the process.
  if (app.session) std::_Exit(EXIT_SUCCESS);
  return 0;
}
