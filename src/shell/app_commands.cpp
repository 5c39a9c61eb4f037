/*
 * Routes the app's page commands to their handlers and turns each outcome into a CommandReply. The
 * argument readers check keys in call.args and build the shell's error texts. The update command
 * is handed to a worker and answers later through call.reply, while each other command it takes
 * answers before dispatch returns. The window command checks the page's origin before dragging,
 * zooming or measuring chrome; measuring posts a task to the main thread and waits on a one-shot
 * channel for its answer.
 */
#include "shell/app_commands.h"

#include <charconv>
#include <cmath>

#include "base/channel.h"
#include "base/format.h"
#include "shell/app_updates.h"
#include "base/url.h"
#include "context/payload_origin.h"
#include "shell/model_hub.h"
#include "shell/startup_trace.h"
#include "voice/runtime/voice_bridge.h"

namespace tov {
namespace {


// A required text argument.
std::expected<std::string, std::string> text_arg(const CommandCall& call, const char* key) {
  // An absent or null key is reported as missing; any other non-string value gets the type error
  // "expected text".
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::unexpected(missing_argument_error(call.command, key));
  if (!it->is_string()) return std::unexpected(argument_type_error(call.command, key, "text"));
  return it->get<std::string>();
}

// An optional text argument; absent and null are the same.
std::expected<std::optional<std::string>, std::string> optional_text_arg(const CommandCall& call, const char* key) {
  auto it = call.args.find(key);
  // Absence is a value here, an empty optional, not an error.
  if (it == call.args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(argument_type_error(call.command, key, "text"));
  return std::optional<std::string>(it->get<std::string>());
}

// Any JSON number, integer or not, is read as a double; a string such as "1.5" is a type error.
std::expected<std::optional<double>, std::string> optional_number_arg(const CommandCall& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return std::unexpected(argument_type_error(call.command, key, "a number"));
  return std::optional<double>(it->get<double>());
}

// A wrong type is reported before absence, e.g. "5" as text gives the type error, and no key gives
// "command … missing required key …".
std::expected<double, std::string> number_arg(const CommandCall& call, const char* key) {
  auto v = optional_number_arg(call, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(missing_argument_error(call.command, key));
  return **v;
}

// A value reply resolves with its value; any other reply rejects with its message.
CommandReply from_voice(voice::VoiceReply r) {
  return r.is_value ? CommandReply::resolve(std::move(r.value)) : CommandReply::reject(std::move(r.message));
}

// Only open_model_hub is filled in; tests swap it through app_command_hooks.
AppCommandHooks default_hooks() {
  AppCommandHooks h;
  h.open_model_hub = open_model_hub;
  return h;
}

}  // namespace

// Built once on first use; a hook replaced here is seen by every later dispatch.
AppCommandHooks& app_command_hooks() {
  static AppCommandHooks hooks = default_hooks();
  return hooks;
}

std::string missing_argument_error(std::string_view command, std::string_view key) {
  return format_braces("command {} missing required key {}", command, key);
}

// For example ("tovalmere_window", "scale", "a number") gives "invalid args `scale` for command
// `tovalmere_window`: expected a number".
std::string argument_type_error(std::string_view command, std::string_view key, std::string_view expected) {
  return format_braces("invalid args `{}` for command `{}`: expected {}", key, command, expected);
}

std::string not_from_webview_error(std::string_view command) {
  return format_braces("command {} was not called from a webview window", command);
}

// True when the name is one of the app's commands and a reply was sent or scheduled; false leaves
// the call unanswered for other handlers.
bool dispatch_app_command(CommandCall& call) {
  const std::string& name = call.command;
  if (name == "tovalmere_update") {
    // Read on a worker thread; the answer is carried back by call.reply.
    auto state = call.app ? call.app->state().get<UpdateState>() : nullptr;
    // With no app, state is null and the refusal reports the state as not managed; the lambda's
    // copy of `state` keeps the raw pointer in UpdateCall valid until the callback is dropped.
    UpdateCall update{call.webview != nullptr, state.get(), call.args};
    run_update_command(std::move(update), [reply = call.reply, state](std::string rejection) {
      reply(CommandReply::reject(std::move(rejection)));
    });
    return true;
  }
  // Any other name is declined without a reply.
  if (name != "tovalmere_voice" && name != "tovalmere_window" && name != "tovalmere_model_hub" &&
      name != "tovalmere_startup_event")
    return false;

  // The window-bound commands need a webview; the update command checks this itself and so is
  // handled above.
  if (!call.webview) {
    call.reply(CommandReply::reject(not_from_webview_error(name)));
    return true;
  }
  ShellWebview& window = *call.webview;

  if (name == "tovalmere_voice") {
    auto command = text_arg(call, "command");
    // The comma expression sends the rejection and then yields true.
    if (!command) return call.reply(CommandReply::reject(command.error())), true;
    auto it = call.args.find("payload");
    // Only absence is an error: a payload of any JSON value, null included, is forwarded.
    if (it == call.args.end()) return call.reply(CommandReply::reject(missing_argument_error(name, "payload"))), true;
    // The voice request gets the page URL, the main thread and the origin check, and its reply is
    // sent as is.
    call.reply(from_voice(voice::forward_voice_request(window.url(), *command, *it, call.app->main_thread(), &is_payload_origin)));
    return true;
  }
  if (name == "tovalmere_window") {
    auto command = text_arg(call, "command");
    if (!command) return call.reply(CommandReply::reject(command.error())), true;
    auto scale = optional_number_arg(call, "scale");
    if (!scale) return call.reply(CommandReply::reject(scale.error())), true;
    // An absent scale travels as nullopt; only the zoom command needs it.
    call.reply(handle_window_request(*call.app, window, *command, *scale));
    return true;
  }
  if (name == "tovalmere_model_hub") {
    auto provider = optional_text_arg(call, "provider");
    if (!provider) return call.reply(CommandReply::reject(provider.error())), true;
    // An absent provider is passed as nullopt.
    call.reply(app_command_hooks().open_model_hub(window, *call.app, *provider));
    return true;
  }
  // tovalmere_startup_event
  auto obs_name = text_arg(call, "name");
  if (!obs_name) return call.reply(CommandReply::reject(obs_name.error())), true;
  // The three keys are checked in order name, observedAtUnixMs, observedOrigin, and only the first
  // failure is reported.
  auto at = number_arg(call, "observedAtUnixMs");
  if (!at) return call.reply(CommandReply::reject(at.error())), true;
  auto origin = text_arg(call, "observedOrigin");
  if (!origin) return call.reply(CommandReply::reject(origin.error())), true;
  auto r = record_page_startup_observation(window.url(), *obs_name, *at, *origin);
  // Success resolves with JSON null.
  call.reply(r ? CommandReply::resolve(nullptr) : CommandReply::reject(r.error()));
  return true;
}

std::string scale_text(double scale) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, scale, std::chars_format::fixed);
  if (r.ec != std::errc()) return std::to_string(scale);
  return std::string(buf, r.ptr);
}

WindowChrome measure_window_chrome(AppShell& app, const std::string& label, std::chrono::milliseconds wait) {
  auto [tx, rx] = oneshot_channel<WindowChrome>();
  auto sender = std::make_shared<Sender<WindowChrome>>(std::move(tx));
  // run calls the task inline when already on the main thread, so the value is sent before the
  // wait starts; otherwise the task is posted.
  bool handed = app.main_thread().run([&app, label, sender]() mutable {
    WindowChrome c;
    // With no window of that label, the zeroed default chrome is sent.
    if (auto* w = app.webview(label)) c = w->measure_chrome();
    (void)sender->try_send(c);
    sender.reset();
  });
  // A refused post answers zeros at once, without waiting.
  if (!handed) return {};
  // Dropping the caller's reference leaves the task's copy as the only sender.
  sender.reset();
  // Waits at most `wait` from now; a timeout or no value gives zeros.
  auto got = rx.recv_until(std::chrono::steady_clock::now() + wait);
  return got ? *got : WindowChrome{};
}

CommandReply handle_window_request(AppShell& app, ShellWebview& window, const std::string& command,
                                   std::optional<double> scale, std::chrono::milliseconds chrome_wait) {
  auto url = window.url();
  // A window without a URL is checked with an empty origin, and the rejection then starts with
  // that empty text.
  std::string origin = url ? origin_of_url_text(*url) : std::string();
  if (!is_payload_origin(origin)) return CommandReply::reject(origin + " is not a page this window serves");

  if (command == "tovalmere.window.drag") {
    auto r = window.start_drag();
    return r ? CommandReply::resolve(nullptr) : CommandReply::reject(r.error());
  }
  if (command == "tovalmere.window.zoom") {
    if (!scale) return CommandReply::reject("the zoom was asked for without a size");
    // Accepts 0.75 to 2.0 inclusive; NaN and infinities fail, and e.g. 2.5 is rejected as "2.5 is
    // not a size this window can be".
    if (!std::isfinite(*scale) || *scale > 2.0 || *scale < 0.75)
      return CommandReply::reject(scale_text(*scale) + " is not a size this window can be");
    auto r = window.set_zoom(*scale);
    return r ? CommandReply::resolve(nullptr) : CommandReply::reject(r.error());
  }
  if (command == "tovalmere.window.chrome") {
    // The window is looked up again by label on the main thread rather than through this
    // reference.
    WindowChrome c = measure_window_chrome(app, window.window_label(), chrome_wait);
    Json out = Json::object();
    out["inset"] = c.inset;
    out["band"] = c.band;
    out["axis"] = c.axis;
    return CommandReply::resolve(std::move(out));
  }
  // Unknown window commands are rejected with their own name.
  return CommandReply::reject(command + " is not a question this window answers");
}

}  // namespace tov
