/*
 * Finds and starts the desktop's own settings program for a pane. settings_commands turns the
 * colon-separated desktop list into candidate commands, in order, and adds the sound server's
 * mixer for the microphone. The opener looks each candidate up on the search path: has_pane only
 * asks whether one exists, while open_pane spawns the first one that starts and leaves a detached
 * thread to reap it. Both read the desktop list and the path afresh on each call, from the options
 * when set, else from the environment.
 */
#include "platform/linux/desktop_settings_opener.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/spawn.h"
#include "base/thread_name.h"

extern char** environ;

namespace tov::platform {

namespace {

// Empty pieces are dropped, so "a::b:" gives {"a", "b"} and an empty text gives nothing. The loop
// runs while start <= size so that the piece after the last separator is still read.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Only ASCII A to Z change, so "KDE" becomes "kde" and other bytes pass through unchanged;
// for_desktop compares against lower-case names.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A relative directory such as "bin" is skipped because its candidate is not absolute. The first
// directory holding a file this process may execute wins.
std::optional<std::filesystem::path> find_on_path(const std::string& program, const std::string& dirs) {
  for (const auto& dir : split(dirs, ':')) {
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    if (candidate.is_absolute() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// An unknown desktop, or a pane the desktop has no entry for, gives an empty list. On KDE,
// "systemsettings" is tried before "systemsettings5".
std::vector<SettingsCommand> for_desktop(const std::string& desktop, SettingsPane pane) {
  if (desktop == "gnome" || desktop == "unity" || desktop == "budgie" || desktop == "pantheon") {
    if (pane == SettingsPane::Microphone) return {{"gnome-control-center", {"sound"}}};
    if (pane == SettingsPane::Accessibility) return {{"gnome-control-center", {"universal-access"}}};
  } else if (desktop == "kde") {
    if (pane == SettingsPane::Microphone)
      return {{"systemsettings", {"kcm_pulseaudio"}}, {"systemsettings5", {"kcm_pulseaudio"}}};
    if (pane == SettingsPane::Accessibility)
      return {{"systemsettings", {"kcm_access"}}, {"systemsettings5", {"kcm_access"}}};
  } else if (desktop == "xfce") {
    if (pane == SettingsPane::Microphone) return {{"pavucontrol", {"--tab=4"}}};
    if (pane == SettingsPane::Accessibility) return {{"xfce4-accessibility-settings", {}}};
  } else if (desktop == "mate") {
    if (pane == SettingsPane::Microphone) return {{"mate-volume-control", {"--page=input"}}};
    if (pane == SettingsPane::Accessibility) return {{"mate-at-properties", {}}};
  } else if (desktop == "x-cinnamon" || desktop == "cinnamon") {
    if (pane == SettingsPane::Microphone) return {{"cinnamon-settings", {"sound"}}};
    if (pane == SettingsPane::Accessibility) return {{"cinnamon-settings", {"universal-access"}}};
  }
  return {};
}

class DesktopSettingsOpener : public SettingsOpener {
 public:
  explicit DesktopSettingsOpener(DesktopSettingsOptions options) : options_(std::move(options)) {}

  // True as soon as any candidate is executable on the path; nothing is started here.
  bool has_pane(SettingsPane pane) override {
    const std::string dirs = path_dirs();
    for (const auto& command : settings_commands(desktops(), pane))
      if (find_on_path(command.program, dirs)) return true;
    return false;
  }

  // If a candidate is missing or fails to spawn, the next one is tried. False only when none could
  // be started.
  bool open_pane(SettingsPane pane) override {
    const std::string dirs = path_dirs();
    for (const auto& command : settings_commands(desktops(), pane)) {
      auto program = find_on_path(command.program, dirs);
      if (!program) continue;
      SpawnPlan plan;
      plan.program = *program;
      // argv[0] is the bare program name, not the full path that was found.
      plan.argv.push_back(command.program);
      for (const auto& a : command.args) plan.argv.push_back(a);
      // The child gets a copy of this process's whole environment as it is at the time of the
      // call.
      for (char** e = environ; e && *e; ++e) plan.env.emplace_back(*e);
      plan.cwd = "/";
      auto pid = spawn_child(plan);
      if (!pid) continue;
      // Reaped when it ends; the settings may stay open long after this.
      pid_t child = *pid;
      // The thread blocks in waitpid until the child ends, retrying while a signal interrupts the
      // wait, so the ended child does not linger unreaped.
      auto reaper = start_detached_thread("tov-settings", [child] {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
      });
      // Without a reaper thread, one non-blocking waitpid reaps only a child that has already
      // ended. The pane still counts as opened.
      if (!reaper) {
        int status = 0;
        (void)waitpid(child, &status, WNOHANG);
      }
      return true;
    }
    return false;
  }

 private:
  // An unset variable gives an empty string. With no desktop, the microphone still gets the mixer
  // fallback and the accessibility pane gets no commands.
  std::string desktops() const { return options_.desktops ? *options_.desktops : env_or_empty("XDG_CURRENT_DESKTOP"); }
  std::string path_dirs() const { return options_.path_dirs ? *options_.path_dirs : env_or_empty("PATH"); }
  static std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
  }
  DesktopSettingsOptions options_;
};

}  // namespace

std::vector<SettingsCommand> settings_commands(const std::string& desktops, SettingsPane pane) {
  std::vector<SettingsCommand> out;
  // Desktops are taken in list order and duplicates are kept. For example, "ubuntu:GNOME" with the
  // microphone pane gives gnome-control-center sound, then pavucontrol --tab=4.
  for (const auto& name : split(desktops, ':'))
    for (auto& c : for_desktop(lower(name), pane)) out.push_back(std::move(c));
  // Any desktop: the sound server's own mixer picks the input source.
  if (pane == SettingsPane::Microphone) out.push_back({"pavucontrol", {"--tab=4"}});
  return out;
}

std::unique_ptr<SettingsOpener> make_desktop_settings_opener(DesktopSettingsOptions options) {
  return std::make_unique<DesktopSettingsOpener>(std::move(options));
}

}  // namespace tov::platform
