#include "shell/app_updates.h"

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/thread_name.h"

namespace tov {
namespace {

using Job = std::shared_ptr<std::pair<UpdateCall, std::function<void(std::string)>>>;

// One named worker for the life of the process takes every call in turn; a
// page that floods the command waits in a bounded queue, never in new threads.
constexpr size_t kPendingUpdateCalls = 64;

struct UpdateWorker {
  Sender<Job> jobs;
  bool running = false;
};

UpdateWorker& update_worker() {
  static UpdateWorker* worker = [] {
    auto* w = new UpdateWorker;
    auto [tx, rx] = bounded_channel<Job>(kPendingUpdateCalls);
    // The receiver is shared because std::function needs a copyable body.
    auto shared_rx = std::make_shared<decltype(rx)>(std::move(rx));
    if (start_detached_thread("tov-updates", [shared_rx] {
          while (auto job = shared_rx->recv()) (*job)->second(update_command_refusal((*job)->first));
        })) {
      w->jobs = std::move(tx);
      w->running = true;
    }
    return w;
  }();
  return *worker;
}

}  // namespace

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
  auto job = std::make_shared<Job::element_type>(std::move(call), std::move(settle));
  UpdateWorker& worker = update_worker();
  if (worker.running && !worker.jobs.try_send(job)) return;
  // No worker or no room: the page still gets its answer, from here.
  job->second(update_command_refusal(job->first));
}

}  // namespace tov
