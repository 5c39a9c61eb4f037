// The speech library's API on PocketSphinx. The model file is a ustar archive
// of a PocketSphinx model folder (acoustic model "en-us/", "en-us.lm.bin",
// "cmudict-en-us.dict"); pocketsphinx_models.h keeps it unpacked and lends
// each loaded model a decoder of its own.
#include <pocketsphinx.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "transcribe/pocketsphinx_models.h"
#include "transcribe/status_text.h"
#include "transcribe/transcribe.h"

namespace ps_models = tov::transcribe::pocketsphinx;

namespace {

// Sessions accept only this rate: transcribe_session_init rejects any other, and
// transcribe_session_params_init fills it in so default parameters pass that check.
constexpr int32_t kRate = 16000;
// The abort callback is polled between pieces of this many samples (100 ms).
constexpr int32_t kPiece = 1600;

}  // namespace

// refs starts at 1 for the caller's handle and each session adds one, so the decoder goes back to
// pocketsphinx_models only after transcribe_model_free and every transcribe_session_free have run,
// in any order.
struct transcribe_model {
  std::atomic<int> refs{1};
  std::mutex mu;  // the decoder takes one call at a time
  // The decoder borrowed from pocketsphinx_models; `decoder` is its raw handle, taken once at load
  // so calls need not look it up.
  ps_models::Decoder* lent = nullptr;
  ps_decoder_t* decoder = nullptr;
  // True between a successful utterance start and its end, so end_utterance and release_model end
  // an utterance at most once.
  bool utt_open = false;                       // guarded by mu
  // The session whose stream holds the decoder; while set, runs and other streams on this model
  // fail with TRANSCRIBE_ERR_BACKEND.
  transcribe_session* stream_owner = nullptr;  // guarded by mu
};

// last_text and has_text hold the latest run's result; committed and tentative belong to the
// stream and only change while it is open.
struct transcribe_session {
  transcribe_model* model = nullptr;
  transcribe_abort_callback abort = nullptr;
  void* abort_data = nullptr;
  std::string last_text;
  bool has_text = false;
  // Stream state.
  bool streaming = false;
  // The decoder's in-speech flag after the previous piece; a change from true to false marks the
  // pause that commits an utterance.
  bool was_in_speech = false;
  std::string committed;
  std::string tentative;
};

namespace {

// fetch_sub returns the count before the decrement, so only the call that drops it from 1 to 0
// ends an open utterance, returns the decoder and deletes the model; acq_rel lets that thread see
// every other holder's earlier writes.
void release_model(transcribe_model* m) {
  if (m->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (m->utt_open) ps_end_utt(m->decoder);
  ps_models::return_decoder(m->lent);
  delete m;
}

// Under the model's lock.
bool start_fresh(transcribe_model* m) {
  // Mirrors whether the fresh start succeeded, so a failed start leaves no utterance to end later.
  m->utt_open = ps_models::start_fresh_utterance(*m->lent);
  return m->utt_open;
}
// Opens the next utterance without resetting, used mid-stream after a pause has committed the
// previous one.
bool start_next(transcribe_model* m) {
  m->utt_open = ps_start_utt(m->decoder) >= 0;
  return m->utt_open;
}
// utt_open is cleared before ps_end_utt so a failing end is never retried; false when nothing was
// open, which lets finalize skip appending.
bool end_utterance(transcribe_model* m) {
  if (!m->utt_open) return false;
  m->utt_open = false;
  return ps_end_utt(m->decoder) >= 0;
}

// Allocated with malloc so transcribe_text_free and transcribe_stream_text_free can release it
// with std::free; nullptr when allocation fails.
char* dup_text(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

// With no callback set a session is never aborted.
bool aborted(const transcribe_session* s) { return s->abort && s->abort(s->abort_data); }

// Scales to 16-bit and truncates toward zero: 0.5 gives 16383.5, stored as 16383; 1.2 gives
// 39320.4, clamped to 32767; NaN fails v == v and becomes 0.
void to_pcm16(const float* in, int32_t n, std::vector<int16>& out) {
  out.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    float v = in[i] * 32767.0f;
    if (!(v == v)) v = 0;  // NaN
    v = std::clamp(v, -32768.0f, 32767.0f);
    out[static_cast<size_t>(i)] = static_cast<int16>(v);
  }
}

// The decoder's current best guess for the utterance, or an empty string when it has none; the
// score is not used.
std::string hypothesis(ps_decoder_t* d) {
  int32 score = 0;
  const char* h = ps_get_hyp(d, &score);
  return h ? std::string(h) : std::string();
}

// Joins with one space and skips empty pieces, so "a" + "b" gives "a b" and "" + "b" gives "b",
// never leading or doubled spaces.
void append_piece(std::string& text, const std::string& piece) {
  if (piece.empty()) return;
  if (!text.empty()) text += ' ';
  text += piece;
}

// Feeds samples to the open utterance in 100 ms pieces; in stream mode a pause
// after speech closes the utterance and commits its words.
transcribe_status feed(transcribe_session* s, const float* samples, int32_t n, bool stream) {
  // pcm is reused for every piece; n = 4000 is fed as 1600, 1600 and 800 samples, with the abort
  // callback polled before each.
  std::vector<int16> pcm;
  transcribe_model* m = s->model;
  ps_decoder_t* d = m->decoder;
  for (int32_t at = 0; at < n; at += kPiece) {
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    int32_t len = std::min(kPiece, n - at);
    to_pcm16(samples + at, len, pcm);
    if (ps_process_raw(d, pcm.data(), static_cast<size_t>(len), FALSE, FALSE) < 0)
      return TRANSCRIBE_ERR_BACKEND;
    if (!stream) continue;
    bool in_speech = ps_get_in_speech(d) != 0;
    // The utterance is ended before its hypothesis is read and a new one opened after, so
    // committed text never includes the next utterance's words.
    if (s->was_in_speech && !in_speech) {
      if (!end_utterance(m)) return TRANSCRIBE_ERR_BACKEND;
      append_piece(s->committed, hypothesis(d));
      if (!start_next(m)) return TRANSCRIBE_ERR_BACKEND;
    }
    s->was_in_speech = in_speech;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

extern "C" {

const char* transcribe_version(void) { return "0.2.2+pocketsphinx"; }

const char* transcribe_status_string(int32_t status) { return tov::transcribe::status_text(status); }

void transcribe_text_free(char* text) { std::free(text); }

// Every entry point checks struct_size before any other argument, so callers must run the matching
// init first.
void transcribe_model_load_params_init(transcribe_model_load_params* p) {
  if (!p) return;
  *p = {};
  p->struct_size = sizeof *p;
}

transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
                                             transcribe_model** out) {
  if (!params || params->struct_size != sizeof *params) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (!path || !out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  ps_models::Decoder* lent = nullptr;
  // On failure *out stays null and no model is allocated.
  if (transcribe_status st = ps_models::take_decoder(path, &lent); st != TRANSCRIBE_OK) return st;
  auto* m = new transcribe_model;
  m->lent = lent;
  m->decoder = ps_models::decoder_handle(*lent);
  *out = m;
  return TRANSCRIBE_OK;
}

// Drops only the caller's reference; open sessions keep the model and its decoder alive.
void transcribe_model_free(transcribe_model* model) {
  if (model) release_model(model);
}

void transcribe_session_params_init(transcribe_session_params* p) {
  if (!p) return;
  *p = {};
  p->struct_size = sizeof *p;
  p->sample_rate = kRate;
}

transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out) {
  if (!params || params->struct_size != sizeof *params) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (!model || !out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (params->sample_rate != kRate) return TRANSCRIBE_ERR_SAMPLE_RATE_MISMATCH;
  // Relaxed is enough for the increment because the caller already holds a reference that keeps
  // the model alive.
  model->refs.fetch_add(1, std::memory_order_relaxed);
  auto* s = new transcribe_session;
  s->model = model;
  *out = s;
  return TRANSCRIBE_OK;
}

// The stream is reset before the reference is dropped, because release_model may delete the model
// whose lock reset takes and whose stream_owner it clears.
void transcribe_session_free(transcribe_session* s) {
  if (!s) return;
  transcribe_stream_reset(s);
  release_model(s->model);
  delete s;
}

void transcribe_set_abort_callback(transcribe_session* s, transcribe_abort_callback cb, void* data) {
  if (!s) return;
  s->abort = cb;
  s->abort_data = data;
}

void transcribe_run_params_init(transcribe_run_params* p) {
  if (!p) return;
  *p = {};
  p->struct_size = sizeof *p;
}

transcribe_status transcribe_run(transcribe_session* s, const float* samples, int32_t n,
                                 const transcribe_run_params* params) {
  if (!params || params->struct_size != sizeof *params) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (!s || n < 0 || (n > 0 && !samples)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // A null language means English; any other code, and any translation target, is refused before
  // the lock is taken.
  if (params->language && std::strcmp(params->language, "en") != 0) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  if (params->target_language) return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
  transcribe_model* m = s->model;
  std::lock_guard lock(m->mu);
  // A run cannot share the decoder with an open stream, the calling session's own included.
  if (m->stream_owner) return TRANSCRIBE_ERR_BACKEND;
  // Cleared first so a run that fails before decoding leaves transcribe_full_text returning null.
  s->has_text = false;
  s->last_text.clear();
  // Every run starts as on a decoder just built, whatever ran before it.
  if (!start_fresh(m)) return TRANSCRIBE_ERR_BACKEND;
  transcribe_status st = feed(s, samples, n, false);
  // Even after an abort or backend error the utterance is ended and its partial hypothesis kept,
  // so full text is available alongside the failing status.
  end_utterance(m);
  s->last_text = hypothesis(m->decoder);
  s->has_text = true;
  return st;
}

char* transcribe_full_text(transcribe_session* s) {
  // Null before any run, or after a run that failed before decoding began.
  if (!s || !s->has_text) return nullptr;
  return dup_text(s->last_text);
}

void transcribe_stream_params_init(transcribe_stream_params* p) {
  if (!p) return;
  *p = {};
  p->struct_size = sizeof *p;
}

void transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext* ext) {
  if (!ext) return;
  *ext = {};
  ext->struct_size = sizeof *ext;
  ext->commit_pause_ms = 500;
}

void transcribe_stream_update_init(transcribe_stream_update* u) {
  if (!u) return;
  *u = {};
  u->struct_size = sizeof *u;
}

void transcribe_stream_text_init(transcribe_stream_text* t) {
  if (!t) return;
  *t = {};
  t->struct_size = sizeof *t;
}

transcribe_status transcribe_stream_begin(transcribe_session* s, const transcribe_run_params* run,
                                          const transcribe_stream_params* stream) {
  if (!run || run->struct_size != sizeof *run || !stream || stream->struct_size != sizeof *stream)
    return TRANSCRIBE_ERR_STRUCT_SIZE;
  // A given ext is read as the voxtral realtime extension and must carry its own size.
  if (stream->ext &&
      static_cast<const transcribe_voxtral_realtime_stream_ext*>(stream->ext)->struct_size !=
          sizeof(transcribe_voxtral_realtime_stream_ext))
    return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (!s) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_model* m = s->model;
  std::lock_guard lock(m->mu);
  // One stream per model, and a session cannot begin a second stream before finalize or reset.
  if (m->stream_owner || s->streaming) return TRANSCRIBE_ERR_BACKEND;
  if (!start_fresh(m)) return TRANSCRIBE_ERR_BACKEND;
  m->stream_owner = s;
  s->streaming = true;
  s->was_in_speech = false;
  s->committed.clear();
  s->tentative.clear();
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_stream_feed(transcribe_session* s, const float* samples, int32_t n,
                                         transcribe_stream_update* u) {
  if (!u || u->struct_size != sizeof *u) return TRANSCRIBE_ERR_STRUCT_SIZE;
  // Feeding needs a begun stream; after finalize or reset this returns
  // TRANSCRIBE_ERR_INVALID_ARGUMENT.
  if (!s || n < 0 || (n > 0 && !samples) || !s->streaming) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::lock_guard lock(s->model->mu);
  // committed only grows during a feed, so a size change means new committed words.
  size_t before = s->committed.size();
  transcribe_status st = feed(s, samples, n, true);
  s->tentative = hypothesis(s->model->decoder);
  // Reports all n samples even when feed stopped early on abort or error.
  u->samples_consumed = static_cast<uint64_t>(n);
  u->committed_changed = s->committed.size() != before;
  return st;
}

transcribe_status transcribe_stream_finalize(transcribe_session* s, transcribe_stream_update* u) {
  if (!u || u->struct_size != sizeof *u) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (!s || !s->streaming) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_model* m = s->model;
  std::lock_guard lock(m->mu);
  size_t before = s->committed.size();
  // The open utterance, if any, is committed; if a mid-stream restart failed nothing is open and
  // nothing is added, yet finalize still returns OK and frees the model for other callers.
  if (end_utterance(m)) append_piece(s->committed, hypothesis(m->decoder));
  s->tentative.clear();
  s->streaming = false;
  m->stream_owner = nullptr;
  u->committed_changed = s->committed.size() != before;
  return TRANSCRIBE_OK;
}

// Discards the open utterance without committing it; committed text stays readable through
// transcribe_stream_get_text, and with no stream open only tentative is cleared.
transcribe_status transcribe_stream_reset(transcribe_session* s) {
  if (!s) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_model* m = s->model;
  std::lock_guard lock(m->mu);
  if (s->streaming) {
    end_utterance(m);
    s->streaming = false;
    if (m->stream_owner == s) m->stream_owner = nullptr;
  }
  s->tentative.clear();
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_stream_get_text(transcribe_session* s, transcribe_stream_text* t) {
  if (!t || t->struct_size != sizeof *t) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (!s) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // full is committed plus tentative joined by one space; all three copies are released together
  // by transcribe_stream_text_free.
  std::string full = s->committed;
  append_piece(full, s->tentative);
  t->full = dup_text(full);
  t->committed = dup_text(s->committed);
  t->tentative = dup_text(s->tentative);
  if (!t->full || !t->committed || !t->tentative) {
    // Frees whichever copies were made and nulls all three, so the caller gets no partial result.
    transcribe_stream_text_free(t);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

void transcribe_stream_text_free(transcribe_stream_text* t) {
  if (!t) return;
  std::free(t->full);
  std::free(t->committed);
  std::free(t->tentative);
  // Nulling the pointers makes a second call free only null pointers.
  t->full = t->committed = t->tentative = nullptr;
}

}  // extern "C"
