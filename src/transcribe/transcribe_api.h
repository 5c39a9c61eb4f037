#pragma once
// The speech library's entry points as one table, so the engine can run on the
// library this program links or on the test double without knowing which.
#include "transcribe/transcribe.h"

namespace tov::transcribe {

struct TranscribeApi {
  decltype(&::transcribe_version) version;
  decltype(&::transcribe_status_string) status_string;
  decltype(&::transcribe_text_free) text_free;
  decltype(&::transcribe_model_load_params_init) model_load_params_init;
  decltype(&::transcribe_model_load_file) model_load_file;
  decltype(&::transcribe_model_free) model_free;
  decltype(&::transcribe_session_params_init) session_params_init;
  decltype(&::transcribe_session_init) session_init;
  decltype(&::transcribe_session_free) session_free;
  decltype(&::transcribe_set_abort_callback) set_abort_callback;
  decltype(&::transcribe_run_params_init) run_params_init;
  decltype(&::transcribe_run) run;
  decltype(&::transcribe_full_text) full_text;
  decltype(&::transcribe_stream_params_init) stream_params_init;
  decltype(&::transcribe_voxtral_realtime_stream_ext_init) realtime_stream_ext_init;
  decltype(&::transcribe_stream_update_init) stream_update_init;
  decltype(&::transcribe_stream_text_init) stream_text_init;
  decltype(&::transcribe_stream_begin) stream_begin;
  decltype(&::transcribe_stream_feed) stream_feed;
  decltype(&::transcribe_stream_finalize) stream_finalize;
  decltype(&::transcribe_stream_reset) stream_reset;
  decltype(&::transcribe_stream_get_text) stream_get_text;
  decltype(&::transcribe_stream_text_free) stream_text_free;
};

// The library linked into this program.
const TranscribeApi& linked_transcribe_api();

}  // namespace tov::transcribe
