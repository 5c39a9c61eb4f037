/*
 * Implements every entry of the speech-library table with in-memory objects that follow a
 * FakeScript and record FakeCounters, all kept in one process-wide FakeState under its mutex.
 * reset_fake_transcribe installs a script and zeroes the counts, fake_transcribe_api hands out the
 * table, and fake_transcribe_counters copies the counts out. Models are reference counted so a
 * session keeps its model alive, texts are malloc'd and counted until freed, and ModelCall counts
 * calls that run on one model at once. Calls scripted to block poll the session's abort callback,
 * and wait_fake_transcribe_blocked lets another thread wait until enough of them have started.
 */
#include "transcribe/transcribe_fake.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "transcribe/status_text.h"

namespace tov::transcribe {
namespace {

// The double's own objects behind the library's opaque handles.
struct FModel {
  // Starts at one for the handle that load returns; each session adds one, and the model is
  // deleted only when the last of these is released.
  std::atomic<int> refs{1};
  // Number of ModelCall scopes open on this model right now.
  std::atomic<int> busy{0};
};

// has_text tells a run with no text (full_text gives null) from one whose text is empty; next_feed
// counts every feed of the session and is never rewound by begin or reset.
struct FSession {
  FModel* model = nullptr;
  transcribe_abort_callback abort = nullptr;
  void* abort_data = nullptr;
  bool has_text = false;
  std::string text;
  bool streaming = false;
  std::string committed;
  std::string tentative;
  size_t next_feed = 0;
};

FModel* as(transcribe_model* p) { return reinterpret_cast<FModel*>(p); }
FSession* as(transcribe_session* p) { return reinterpret_cast<FSession*>(p); }

// blocked counts calls that entered wait_for_abort since the last reset; cv wakes waiters each
// time it grows.
struct FakeState {
  std::mutex mu;
  std::condition_variable cv;
  FakeScript script;
  FakeCounters counters;
  int64_t blocked = 0;
};

FakeState& state() {
  static FakeState s;
  return s;
}

// fetch_sub returns the count before the decrement, so only the release that takes it from 1 to 0
// lowers live_models and deletes. Example: load (1), session_init (2), model_free (1),
// session_free (0, deleted).
void release_model(FModel* m) {
  if (m->refs.fetch_sub(1) != 1) return;
  {
    std::lock_guard l(state().mu);
    --state().counters.live_models;
  }
  delete m;
}

// Every text handed out comes from here and counts in live_texts until f_text_free, so a text
// never freed leaves the count above zero.
char* dup_text(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  std::lock_guard l(state().mu);
  ++state().counters.live_texts;
  return out;
}

// Marks a call running on the model; a second one at the same time is an overlap.
struct ModelCall {
  FModel* m;
  explicit ModelCall(FModel* model) : m(model) {
    // fetch_add returns the prior count: nonzero means another call on the same model is already
    // inside, counted as one overlap.
    if (m->busy.fetch_add(1) != 0) {
      std::lock_guard l(state().mu);
      ++state().counters.overlaps;
    }
    // Give a racing call the chance to show itself.
    std::this_thread::yield();
  }
  ~ModelCall() { m->busy.fetch_sub(1); }
};

// Raises blocked and wakes wait_fake_transcribe_blocked before polling; it loops until the
// session's abort callback answers true, checking every millisecond, and only ever returns true.
bool wait_for_abort(FSession* s) {
  {
    std::lock_guard l(state().mu);
    ++state().blocked;
    state().cv.notify_all();
  }
  for (;;) {
    if (s->abort && s->abort(s->abort_data)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the library's own polling interval
  }
}

bool aborted(FSession* s) { return s->abort && s->abort(s->abort_data); }

// Copies the scripted version into one static string under the lock; the returned pointer stays
// the same while its text follows the latest script.
const char* f_version() {
  static std::string v;
  std::lock_guard l(state().mu);
  v = state().script.version;
  return v.c_str();
}

const char* f_status_string(int32_t st) { return status_text(st); }

void f_text_free(char* t) {
  if (!t) return;
  {
    std::lock_guard l(state().mu);
    --state().counters.live_texts;
  }
  std::free(t);
}

void f_load_params_init(transcribe_model_load_params* p) {
  *p = {};
  p->struct_size = sizeof *p;
}

// A wrong struct size returns before anything is counted; otherwise the load and its path are
// recorded even when a nonzero script.load_status makes it fail and no model is made.
transcribe_status f_load(const char* path, const transcribe_model_load_params* p, transcribe_model** out) {
  if (!p || p->struct_size != sizeof *p) return TRANSCRIBE_ERR_STRUCT_SIZE;
  std::lock_guard l(state().mu);
  ++state().counters.loads;
  state().counters.last_load_path = path ? path : "";
  if (state().script.load_status != 0) return static_cast<transcribe_status>(state().script.load_status);
  *out = reinterpret_cast<transcribe_model*>(new FModel);
  ++state().counters.live_models;
  return TRANSCRIBE_OK;
}

void f_model_free(transcribe_model* mp) { FModel* m = as(mp);
  if (m) release_model(m);
}

void f_session_params_init(transcribe_session_params* p) {
  *p = {};
  p->struct_size = sizeof *p;
  p->sample_rate = 16000;
}

// A scripted session_status fails before the model's count is raised, so a failed init leaves refs
// unchanged.
transcribe_status f_session_init(transcribe_model* mp, const transcribe_session_params* p, transcribe_session** out) { FModel* m = as(mp);
  if (!p || p->struct_size != sizeof *p) return TRANSCRIBE_ERR_STRUCT_SIZE;
  std::lock_guard l(state().mu);
  if (state().script.session_status != 0) return static_cast<transcribe_status>(state().script.session_status);
  m->refs.fetch_add(1);
  auto* s = new FSession;
  s->model = m;
  *out = reinterpret_cast<transcribe_session*>(s);
  ++state().counters.live_sessions;
  return TRANSCRIBE_OK;
}

// Drops the session's reference after lowering live_sessions; this deletes the model when its own
// handle was already freed.
void f_session_free(transcribe_session* sp) { FSession* s = as(sp);
  if (!s) return;
  {
    std::lock_guard l(state().mu);
    --state().counters.live_sessions;
  }
  release_model(s->model);
  delete s;
}

void f_set_abort(transcribe_session* sp, transcribe_abort_callback cb, void* data) { FSession* s = as(sp);
  s->abort = cb;
  s->abort_data = data;
}

void f_run_params_init(transcribe_run_params* p) {
  *p = {};
  p->struct_size = sizeof *p;
}

// The script is copied under the lock so a blocking run does not hold it; the text is set before
// the abort checks, so an aborted run still answers full_text.
transcribe_status f_run(transcribe_session* sp, const float*, int32_t n, const transcribe_run_params* p) { FSession* s = as(sp);
  if (!p || p->struct_size != sizeof *p) return TRANSCRIBE_ERR_STRUCT_SIZE;
  ModelCall call(s->model);
  FakeScript script;
  {
    std::lock_guard l(state().mu);
    ++state().counters.runs;
    state().counters.fed_sizes.push_back(n);
    script = state().script;
  }
  s->has_text = !script.run_text_absent;
  s->text = script.run_text;
  if (script.run_blocks_until_abort && wait_for_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  return static_cast<transcribe_status>(script.run_status);
}

char* f_full_text(transcribe_session* sp) { FSession* s = as(sp); return s->has_text ? dup_text(s->text) : nullptr; }

void f_stream_params_init(transcribe_stream_params* p) {
  *p = {};
  p->struct_size = sizeof *p;
}

void f_ext_init(transcribe_voxtral_realtime_stream_ext* e) {
  *e = {};
  e->struct_size = sizeof *e;
  e->commit_pause_ms = 500;
}

void f_update_init(transcribe_stream_update* u) {
  *u = {};
  u->struct_size = sizeof *u;
}

void f_text_init(transcribe_stream_text* t) {
  *t = {};
  t->struct_size = sizeof *t;
}

transcribe_status f_begin(transcribe_session* sp, const transcribe_run_params* r, const transcribe_stream_params* p) { FSession* s = as(sp);
  if (!r || r->struct_size != sizeof *r || !p || p->struct_size != sizeof *p) return TRANSCRIBE_ERR_STRUCT_SIZE;
  ModelCall call(s->model);
  std::lock_guard l(state().mu);
  if (state().script.stream_begin_status != 0)
    return static_cast<transcribe_status>(state().script.stream_begin_status);
  s->streaming = true;
  return TRANSCRIBE_OK;
}

// Feeds past the end of script.feeds return OK with texts unchanged, or block until abort when
// feed_blocks_after_script is set; a scripted feed replaces committed and tentative only when not
// aborted and its status is zero.
transcribe_status f_feed(transcribe_session* sp, const float*, int32_t n, transcribe_stream_update* u) { FSession* s = as(sp);
  if (!u || u->struct_size != sizeof *u) return TRANSCRIBE_ERR_STRUCT_SIZE;
  ModelCall call(s->model);
  FakeFeed feed;
  bool block_after = false;
  bool scripted = false;
  {
    std::lock_guard l(state().mu);
    ++state().counters.feeds;
    state().counters.fed_sizes.push_back(n);
    if (s->next_feed < state().script.feeds.size()) {
      feed = state().script.feeds[s->next_feed];
      scripted = true;
    }
    block_after = state().script.feed_blocks_after_script;
    ++s->next_feed;
  }
  if (!scripted) {
    if (block_after && wait_for_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    return aborted(s) ? TRANSCRIBE_ERR_ABORTED : TRANSCRIBE_OK;
  }
  if (feed.block_until_abort && wait_for_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  if (feed.status != 0) return static_cast<transcribe_status>(feed.status);
  s->committed = feed.committed;
  s->tentative = feed.tentative;
  return TRANSCRIBE_OK;
}

// The stream ends even when the script makes finalize fail; on success committed becomes
// final_committed and tentative is cleared.
transcribe_status f_finalize(transcribe_session* sp, transcribe_stream_update* u) { FSession* s = as(sp);
  if (!u || u->struct_size != sizeof *u) return TRANSCRIBE_ERR_STRUCT_SIZE;
  ModelCall call(s->model);
  std::lock_guard l(state().mu);
  s->streaming = false;
  if (state().script.finalize_status != 0) return static_cast<transcribe_status>(state().script.finalize_status);
  s->committed = state().script.final_committed;
  s->tentative.clear();
  return TRANSCRIBE_OK;
}

// Clears only tentative, so the committed text survives a reset and shows in the next get_text.
transcribe_status f_reset(transcribe_session* sp) { FSession* s = as(sp);
  ModelCall call(s->model);
  s->streaming = false;
  s->tentative.clear();
  return TRANSCRIBE_OK;
}

// full is committed followed by tentative, e.g. "hello " and "wor" give "hello wor"; each of the
// three is a separately counted text.
transcribe_status f_get_text(transcribe_session* sp, transcribe_stream_text* t) { FSession* s = as(sp);
  if (!t || t->struct_size != sizeof *t) return TRANSCRIBE_ERR_STRUCT_SIZE;
  std::string full = s->committed + s->tentative;
  t->full = dup_text(full);
  t->committed = dup_text(s->committed);
  t->tentative = dup_text(s->tentative);
  return TRANSCRIBE_OK;
}

// Lowers live_texts once per non-null text, then nulls all three, so a second call frees nothing.
void f_text_free3(transcribe_stream_text* t) {
  f_text_free(t->full);
  f_text_free(t->committed);
  f_text_free(t->tentative);
  t->full = t->committed = t->tentative = nullptr;
}

}  // namespace

const TranscribeApi& fake_transcribe_api() {
  // Positional, so each function must stand where its field stands in TranscribeApi.
  static const TranscribeApi api{
      f_version,         f_status_string, f_text_free,    f_load_params_init, f_load,
      f_model_free,      f_session_params_init, f_session_init, f_session_free, f_set_abort,
      f_run_params_init, f_run,           f_full_text,    f_stream_params_init, f_ext_init,
      f_update_init,     f_text_init,     f_begin,        f_feed,             f_finalize,
      f_reset,           f_get_text,      f_text_free3,
  };
  return api;
}

// Installs the script and zeroes every counter and the blocked count under one lock.
void reset_fake_transcribe(FakeScript script) {
  std::lock_guard l(state().mu);
  state().script = std::move(script);
  state().counters = {};
  state().blocked = 0;
}

FakeCounters fake_transcribe_counters() {
  std::lock_guard l(state().mu);
  return state().counters;
}

// True once blocked reaches count, false when within passes first; blocked only grows until the
// next reset.
bool wait_fake_transcribe_blocked(int64_t count, std::chrono::milliseconds within) {
  std::unique_lock l(state().mu);
  return state().cv.wait_for(l, within, [&] { return state().blocked >= count; });
}

}  // namespace tov::transcribe
