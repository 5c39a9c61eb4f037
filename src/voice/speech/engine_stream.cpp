// A live stream: one worker thread owns the library session; the handle talks
// to it through channels and waits for each reply.
#include <pthread.h>

#include <thread>
#include <variant>

#include "base/channel.h"
#include "voice/speech/speech_engine.h"

namespace tov::voice {
namespace {

// Feed passes the sample count to the library as int32_t, so larger batches are refused before the
// cast. For example, 3,000,000,000 samples would be refused.
constexpr uint64_t kMaxSamples = 2147483647ull;

using Reply = std::expected<StreamUpdate, EngineFailure>;

// Each request carries its own reply sender. The handle makes a new rendezvous channel per call
// and blocks on its receiver.
struct Feed {
  std::vector<float> samples;
  Sender<Reply> reply;
};
struct Finalize {
  Sender<Reply> reply;
};
// Cancel gets no reply. The worker raises abort, resets the session and leaves the loop.
struct Cancel {};
using StreamRequest = std::variant<Feed, Finalize, Cancel>;

using BeginReply = std::expected<Flag, EngineFailure>;

// Owned by the pthread through worker_main and deleted when run returns. The fields seen and next
// hold the committed text already turned into commits and the next sequence number, both handed to
// commit_delta.
struct Worker {
  std::shared_ptr<NativeModel> model;
  Flag cancel;
  Receiver<StreamRequest> requests;
  Sender<BeginReply> begun;
  const transcribe::TranscribeApi* api = nullptr;
  transcribe_session* session = nullptr;
  Flag abort;
  std::string seen;
  uint64_t next = 1;
  // True only while this worker is the one that set model->stream_active, so it never clears a
  // claim made by another stream.
  bool holds_active = false;

  EngineFailure error(int32_t status, std::string_view context) {
    return engine_error_text(engine_error_from_status(*api, status, context));
  }

  // Reads the committed text and turns its growth into commits.
  std::expected<std::pair<std::string, std::vector<StreamCommit>>, EngineFailure> read_texts(bool full) {
    transcribe_stream_text t;
    api->stream_text_init(&t);
    int32_t st = api->stream_get_text(session, &t);
    if (st != 0) return std::unexpected(error(st, "stream text"));
    std::string committed = t.committed ? t.committed : "";
    // With full set, which happens only at finalize, the full text is shown; otherwise the
    // tentative text is shown. A null pointer becomes an empty string.
    std::string shown = full ? (t.full ? t.full : "") : (t.tentative ? t.tentative : "");
    api->stream_text_free(&t);
    // An error from commit_delta becomes an EngineFailure. An empty delta means the committed text
    // did not grow, so no commit is returned.
    auto delta = commit_delta(seen, committed, next);
    if (!delta) return std::unexpected(EngineFailure{delta.error()});
    std::vector<StreamCommit> commits;
    if (*delta) commits.push_back(std::move(**delta));
    return std::pair{std::move(shown), std::move(commits)};
  }

  // The caller must hold model->lock.
  void reset_locked() {
    api->stream_reset(session);
    if (holds_active) {
      model->stream_active = false;
      holds_active = false;
    }
  }

  // Order of steps: session init, abort callback, stream begin under the model lock, reply to
  // begin_stream_on, the request loop, then reset and free.
  void run() {
    api = model->api;
    transcribe_session_params sp;
    api->session_params_init(&sp);
    int32_t st = api->session_init(model->model, &sp, &session);
    if (st != 0) {
      begun.send(std::unexpected(error(st, "session init")));
      return;
    }
    abort = new_flag();
    api->set_abort_callback(session, abort_flag_callback, abort.get());
    transcribe_run_params rp;
    api->run_params_init(&rp);
    transcribe_stream_params stp;
    api->stream_params_init(&stp);
    transcribe_voxtral_realtime_stream_ext ext;
    api->realtime_stream_ext_init(&ext);
    stp.ext = &ext;
    EngineFailure failure;
    bool ok = false;
    {
      // The check and set of stream_active happen under one lock, so only one stream can begin per
      // model. A second one gets ModelBusy and its session is freed.
      std::lock_guard lock(model->lock);
      if (model->stream_active) {
        failure = engine_error_text({EngineErrorKind::ModelBusy, "a stream is already active on this model", {}});
      } else if (int32_t b = api->stream_begin(session, &rp, &stp); b != 0) {
        failure = error(b, "stream begin");
      } else {
        model->stream_active = true;
        holds_active = true;
        ok = true;
      }
    }
    if (!ok) {
      begun.send(std::unexpected(failure));
      api->session_free(session);
      return;
    }
    // The loop runs only if begin_stream_on received the abort flag. Otherwise the worker goes
    // straight to cleanup.
    if (!begun.send(abort)) loop();
    begun.reset();
    {
      // This cleanup runs however the loop ended. After a finalize, holds_active is already false,
      // so only the reset takes place here.
      std::lock_guard lock(model->lock);
      reset_locked();
    }
    api->session_free(session);
    session = nullptr;
  }

  void loop() {
    for (;;) {
      auto request = requests.recv();
      if (!request) return;
      if (auto* feed = std::get_if<Feed>(&*request)) {
        // The caller's cancel flag is checked before each feed, and raising abort lets the
        // library's abort callback stop a feed that has already begun.
        if (cancel->load(std::memory_order_acquire)) abort->store(true, std::memory_order_release);
        Reply reply = [&]() -> Reply {
          if (feed->samples.size() > kMaxSamples)
            return std::unexpected(engine_error_text(
                {EngineErrorKind::InvalidArgument,
                 std::to_string(feed->samples.size()) + " samples exceeds the largest signed 32-bit integer (" +
                     std::to_string(kMaxSamples) + ")",
                 {}}));
          transcribe_stream_update u;
          api->stream_update_init(&u);
          int32_t st;
          {
            // The model lock is held around the library call, so the feed is serialized with
            // begin, finalize and reset on the same model.
            std::lock_guard lock(model->lock);
            st = api->stream_feed(session, feed->samples.data(), static_cast<int32_t>(feed->samples.size()), &u);
          }
          if (st != 0) return std::unexpected(error(st, "stream feed"));
          auto texts = read_texts(false);
          if (!texts) return std::unexpected(texts.error());
          return StreamUpdate{std::move(texts->first), std::move(texts->second)};
        }();
        feed->reply.send(std::move(reply));
      } else if (auto* fin = std::get_if<Finalize>(&*request)) {
        transcribe_stream_update u;
        api->stream_update_init(&u);
        int32_t st;
        {
          std::lock_guard lock(model->lock);
          st = api->stream_finalize(session, &u);
          // The claim is released inside the same lock as the finalize, so another stream may
          // begin as soon as this one finishes.
          if (holds_active) {
            model->stream_active = false;
            holds_active = false;
          }
        }
        Reply reply = [&]() -> Reply {
          if (st != 0) return std::unexpected(error(st, "stream finalize"));
          auto texts = read_texts(true);
          if (!texts) return std::unexpected(texts.error());
          return StreamUpdate{std::move(texts->first), std::move(texts->second)};
        }();
        fin->reply.send(std::move(reply));
        // Finalize ends the loop, and no further requests are served.
        return;
      } else {
        abort->store(true, std::memory_order_release);
        std::lock_guard lock(model->lock);
        reset_locked();
        return;
      }
    }
  }
};

// Takes ownership of the Worker that begin_stream_on allocated.
void* worker_main(void* arg) {
  std::unique_ptr<Worker> w(static_cast<Worker*>(arg));
  w->run();
  return nullptr;
}

class Stream final : public EngineStream {
 public:
  Stream(Sender<StreamRequest> requests, Flag abort, Flag done, pthread_t worker, std::thread watcher)
      : requests_(std::move(requests)),
        abort_(std::move(abort)),
        done_(std::move(done)),
        worker_(worker),
        watcher_(std::move(watcher)) {}

  // Cancels the stream unless it was finalized or cancelled already. Closing requests_ unblocks a
  // worker waiting in recv. Threads that were never joined are detached; worker_ is empty once
  // joined.
  ~Stream() override {
    if (!finished_) cancel();
    requests_.reset();
    if (watcher_.joinable()) watcher_.detach();
    if (worker_) pthread_detach(*worker_);
  }

  // A true result from send, or an empty reply when the worker has gone, yields a default
  // EngineFailure.
  std::expected<StreamUpdate, EngineFailure> feed(std::span<const float> samples) override {
    auto [tx, rx] = rendezvous_channel<Reply>();
    if (requests_.send(Feed{std::vector<float>(samples.begin(), samples.end()), std::move(tx)}))
      return std::unexpected(EngineFailure{});
    auto reply = rx.recv();
    if (!reply) return std::unexpected(EngineFailure{});
    return std::move(*reply);
  }

  // finished_ is set once the request is queued, so the destructor will not cancel. Both threads
  // are joined after the reply, and the commits are kept for take_commits.
  std::expected<std::string, EngineFailure> finalize() override {
    auto [tx, rx] = rendezvous_channel<Reply>();
    if (requests_.send(Finalize{std::move(tx)})) return std::unexpected(EngineFailure{});
    finished_ = true;
    auto reply = rx.recv();
    join();
    if (!reply) return std::unexpected(EngineFailure{});
    if (!*reply) return std::unexpected(reply->error());
    commits_ = std::move((*reply)->commits);
    return std::move((*reply)->text);
  }

  // A second call returns an empty vector.
  std::vector<StreamCommit> take_commits() override { return std::exchange(commits_, {}); }

  // Abort is raised before the Cancel request is queued, so a feed already running on the worker
  // can stop before the request fits into the capacity-1 queue.
  void cancel() override {
    abort_->store(true, std::memory_order_release);
    requests_.send(Cancel{});
    finished_ = true;
    join();
  }

 private:
  // The done flag is raised before the watcher is joined. The worker is joined at most once
  // because worker_ is reset after the join.
  void join() {
    done_->store(true, std::memory_order_release);
    if (watcher_.joinable()) watcher_.join();
    if (worker_) {
      pthread_join(*worker_, nullptr);
      worker_.reset();
    }
  }

  Sender<StreamRequest> requests_;
  std::vector<StreamCommit> commits_;
  Flag abort_;
  Flag done_;
  std::optional<pthread_t> worker_;
  std::thread watcher_;
  bool finished_ = false;
};

}  // namespace

std::expected<std::unique_ptr<EngineStream>, EngineFailure> begin_stream_on(std::shared_ptr<NativeModel> model,
                                                                           const Flag& cancel) {
  // The request queue holds one request. Begin uses a rendezvous, so this call waits until the
  // worker has either begun or failed.
  auto [req_tx, req_rx] = bounded_channel<StreamRequest>(1);
  auto [begin_tx, begin_rx] = rendezvous_channel<BeginReply>();
  auto* w = new Worker;
  w->model = std::move(model);
  w->cancel = cancel;
  w->requests = std::move(req_rx);
  w->begun = std::move(begin_tx);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, worker_main, w);
  pthread_attr_destroy(&attr);
  // pthread_create failed, so the thread never took ownership and the Worker is freed here.
  if (rc != 0) {
    delete w;
    return std::unexpected(EngineFailure{"stream worker stopped"});
  }
  auto begun = begin_rx.recv();
  // The worker exits on its own after reporting, so it is detached rather than joined.
  if (!begun || !*begun) {
    pthread_detach(thread);
    if (!begun) return std::unexpected(EngineFailure{"stream worker stopped"});
    return std::unexpected(begun->error());
  }
  Flag abort = **begun;
  Flag done = new_flag();
  // The watcher is started with done, cancel and abort, and join stops it by raising done.
  std::thread watcher = start_abort_watcher(done, cancel, abort);
  return std::make_unique<Stream>(std::move(req_tx), std::move(abort), std::move(done), thread, std::move(watcher));
}

}  // namespace tov::voice
