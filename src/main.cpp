// The program: start-up hands the desktop app to the window shell.
#include "orbel/orbel.h"
#include "orbel/panel.h"
#include "platform/linux/linux_backends.h"
#include "platform/linux/system_opener.h"
#include "shell/app_commands.h"
#include "shell/app_menu.h"
#include "shell/app_schemes.h"
#include "shell/desktop_shell.h"
#include "shell/launch_failure.h"
#include "shell/main_window.h"
#include "shell/navigation_policy.h"
#include "shell/web_process_watch.h"
#include "voice/runtime/voice_services.h"

namespace {

void handle_run_event(tov::AppShell& app, tov::RunEvent event) {
  if (event != tov::RunEvent::Exit) return;
  auto slot = app.state().get<tov::PayloadChildSlot>();
  tov::run_exit_path(slot.get());
}

// Voice on this desktop: the Linux backends, the indicator's panel and screens from the window shell.
tov::voice::VoiceServices voice_services_of(tov::AppShell& shell) {
  using namespace tov;
  platform::LinuxBackends backends = platform::make_linux_backends();
  voice::VoiceServices services;
  services.audio_input = std::move(backends.audio_input);
  services.key_tap = std::move(backends.key_tap);
  services.key_poster = std::move(backends.key_poster);
  services.pasteboard = std::move(backends.pasteboard);
  services.accessibility = std::move(backends.accessibility);
  services.permissions = std::move(backends.permissions);
  services.sounds = std::move(backends.sounds);
  services.alerts = std::move(backends.alerts);
  services.url_opener = std::move(backends.url_opener);
  services.settings_opener = std::move(backends.settings_opener);
  services.screens = orbel::display_screens();
  services.build_panel = [&shell](const WindowSpec& spec)
      -> std::expected<std::shared_ptr<platform::PanelWindow>, std::string> {
    auto* app = dynamic_cast<orbel::App*>(&shell);
    if (!app) return std::unexpected(std::string("the indicator needs the window shell's app"));
    return orbel::build_panel_window(*app, spec);
  };
  return services;
}

[[noreturn]] void run_window_shell(tov::ShellStart start) {
  using namespace tov;
  // 10. The builder, in this order: the updater plug-in, the Voice audio
  // scheme, the menu, the command dispatcher, what a window does when its
  // web process ends, the setup hook.
  orbel::Builder builder;
  builder.plugins.push_back("updater");
  builder.uri_schemes["tovalmere-voice"] = serve_voice_scheme;
  builder.menu = [](AppShell&) -> std::expected<Menu, std::string> { return build_app_menu(default_app_menu()); };
  builder.menu_event = handle_app_menu_event;
  builder.dispatcher = dispatch_app_command;
  builder.web_process_ended = handle_web_process_end;
  auto inputs = std::make_shared<SetupInputs>(std::move(start.setup));
  inputs->voice_services = voice_services_of;
  builder.setup = [inputs](AppShell& app) {
    auto r = setup_desktop_app(app, std::move(*inputs));
    // The window shell ends the process after a failed setup; the payload server goes first.
    if (!r) run_fatal_cleanup();
    return r;
  };

  // 12. The shell itself.
  auto app = orbel::build(std::move(builder), std::move(start.context));
  if (!app) exit_with_startup_error("The app's window could not be built.", app.error());

  // 13. The loop; its ready event runs the setup hook once.
  orbel::run(std::move(*app), handle_run_event);
}

}  // namespace

int main(int argc, char** argv) {
  tov::set_launch_alert(tov::orbel::show_launch_alert_dialog);
  // Links the app does not show itself go to the desktop's default handler.
  tov::set_system_opener([](const std::string& url) { (void)tov::platform::launch_default_for_uri(url); });
  return tov::start_desktop_shell(argc, argv, run_window_shell);
}
