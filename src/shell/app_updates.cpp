#include "shell/app_updates.h"

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace tov {

std::string update_command_refusal(const UpdateCall& call) {
  if (!call.from_webview_window) return "the call did not come from a webview window";
  if (!call.state) return "state not managed for field `state` on command `tovalmere_update`";
  auto it = call.args.is_object() ? call.args.find("action") : call.args.end();
  if (!call.args.is_object() || it == call.args.end())
    return "invalid args `action` for command `tovalmere_update`: command tovalmere_update missing required key action";
  if (!it->is_string())
    return "invalid args `action` for command `tovalmere_update`: expected a string";
  return kNoUpdatesMessage;
}

void run_update_command(UpdateCall call, std::function<void(std::string)> settle) {
  auto job = std::make_shared<std::pair<UpdateCall, std::function<void(std::string)>>>(std::move(call), std::move(settle));
  try {
    std::thread([job] { job->second(update_command_refusal(job->first)); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the page still gets its answer, from here.
    job->second(update_command_refusal(job->first));
  }
}

}  // namespace tov
