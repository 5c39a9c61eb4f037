/*
 * Fills the speech-library table with the functions this program links, so code that takes a
 * TranscribeApi reaches the real library.
 */
#include "transcribe/transcribe_api.h"

namespace tov::transcribe {

const TranscribeApi& linked_transcribe_api() {
  // Built once on first call and kept for the program's life; initialization is positional, so
  // each function must stand where its field stands in TranscribeApi.
  static const TranscribeApi api{
      transcribe_version,        transcribe_status_string,     transcribe_text_free,
      transcribe_model_load_params_init, transcribe_model_load_file, transcribe_model_free,
      transcribe_session_params_init, transcribe_session_init, transcribe_session_free,
      transcribe_set_abort_callback, transcribe_run_params_init, transcribe_run,
      transcribe_full_text,      transcribe_stream_params_init, transcribe_voxtral_realtime_stream_ext_init,
      transcribe_stream_update_init, transcribe_stream_text_init, transcribe_stream_begin,
      transcribe_stream_feed,    transcribe_stream_finalize,   transcribe_stream_reset,
      transcribe_stream_get_text, transcribe_stream_text_free,
  };
  return api;
}

}  // namespace tov::transcribe
