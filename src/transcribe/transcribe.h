/* The speech library's C API as the speech engine calls it. Every struct the
   caller owns begins with its own size so the library can refuse a struct from
   another ABI; texts the library hands out are its own and go back through
   transcribe_text_free. */
#ifndef TOVALMERE_TRANSCRIBE_H
#define TOVALMERE_TRANSCRIBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum transcribe_status {
  TRANSCRIBE_OK = 0,
  TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
  TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
  TRANSCRIBE_ERR_MODEL_FILE_NOT_FOUND = 3,
  TRANSCRIBE_ERR_MODEL_FILE_INVALID = 4,
  TRANSCRIBE_ERR_UNSUPPORTED_ARCHITECTURE = 5,
  TRANSCRIBE_ERR_UNSUPPORTED_VARIANT = 6,
  TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
  TRANSCRIBE_ERR_BACKEND = 8,
  TRANSCRIBE_ERR_SAMPLE_RATE_MISMATCH = 9,
  TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 10,
  TRANSCRIBE_ERR_UNSUPPORTED_TASK = 11,
  TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS = 12,
  TRANSCRIBE_ERR_ABORTED = 13,
  TRANSCRIBE_ERR_STRUCT_SIZE = 14,
  TRANSCRIBE_ERR_UNSUPPORTED_PUNCTUATION = 15,
  TRANSCRIBE_ERR_UNSUPPORTED_NORMALIZATION = 16,
  TRANSCRIBE_ERR_INPUT_TOO_LONG = 17,
  TRANSCRIBE_ERR_OUTPUT_TRUNCATED = 18
} transcribe_status;

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;

/* Answers true to make the library stop its current call with TRANSCRIBE_ERR_ABORTED. */
typedef bool (*transcribe_abort_callback)(void* user_data);

typedef struct transcribe_model_load_params {
  size_t struct_size;
  int32_t n_threads; /* 0: the library chooses */
} transcribe_model_load_params;

typedef struct transcribe_session_params {
  size_t struct_size;
  int32_t sample_rate; /* 16000 */
} transcribe_session_params;

typedef struct transcribe_run_params {
  size_t struct_size;
  const char* language;        /* NULL: automatic detection */
  const char* target_language; /* NULL: no translation */
  const void* ext;             /* model-specific extension, NULL for none */
} transcribe_run_params;

typedef struct transcribe_stream_params {
  size_t struct_size;
  const void* ext; /* the real-time stream extension */
} transcribe_stream_params;

typedef struct transcribe_voxtral_realtime_stream_ext {
  size_t struct_size;
  int32_t commit_pause_ms; /* silence that closes a committed piece */
} transcribe_voxtral_realtime_stream_ext;

typedef struct transcribe_stream_update {
  size_t struct_size;
  uint64_t samples_consumed;
  bool committed_changed;
} transcribe_stream_update;

/* Texts of a stream; each is NULL or a library-owned text. */
typedef struct transcribe_stream_text {
  size_t struct_size;
  char* full;
  char* committed;
  char* tentative;
} transcribe_stream_text;

const char* transcribe_version(void);
/* A static text, or NULL for a code the library does not know. */
const char* transcribe_status_string(int32_t status);
void transcribe_text_free(char* text);

void transcribe_model_load_params_init(transcribe_model_load_params* params);
transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
                                             transcribe_model** out_model);
void transcribe_model_free(transcribe_model* model);

void transcribe_session_params_init(transcribe_session_params* params);
/* The session keeps the model alive until it is freed. */
transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out_session);
void transcribe_session_free(transcribe_session* session);
void transcribe_set_abort_callback(transcribe_session* session, transcribe_abort_callback callback,
                                   void* user_data);

/* Batch: the whole recording, mono float samples at the session's rate. */
void transcribe_run_params_init(transcribe_run_params* params);
transcribe_status transcribe_run(transcribe_session* session, const float* samples, int32_t n_samples,
                                 const transcribe_run_params* params);
/* The text of the last run (also the partial text after an abort); NULL when there is none. */
char* transcribe_full_text(transcribe_session* session);

/* Streams: commits are append-only; the tentative text may change at every feed. */
void transcribe_stream_params_init(transcribe_stream_params* params);
void transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext* ext);
void transcribe_stream_update_init(transcribe_stream_update* update);
void transcribe_stream_text_init(transcribe_stream_text* text);
transcribe_status transcribe_stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                                          const transcribe_stream_params* stream_params);
transcribe_status transcribe_stream_feed(transcribe_session* session, const float* samples, int32_t n_samples,
                                         transcribe_stream_update* update);
transcribe_status transcribe_stream_finalize(transcribe_session* session, transcribe_stream_update* update);
transcribe_status transcribe_stream_reset(transcribe_session* session);
transcribe_status transcribe_stream_get_text(transcribe_session* session, transcribe_stream_text* text);
/* Frees the three texts and sets them to NULL. */
void transcribe_stream_text_free(transcribe_stream_text* text);

#ifdef __cplusplus
}
#endif

#endif
