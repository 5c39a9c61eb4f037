/*
 * Adapts the shell's scheme requests to the Voice audio handler and its answer back into a
 * SchemeResponse, adding the reason phrase for its status.
 */
#include "shell/app_schemes.h"

#include "voice/history/voice_audio_scheme.h"

namespace tov {

const char* http_reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    // Any other status, e.g. 304, gets an empty phrase.
    default: return "";
  }
}

SchemeResponse serve_voice_scheme(const SchemeRequest& request) {
  voice::VoiceAudioRequest audio;
  audio.method = request.method;
  audio.path = request.path;
  // Only a header stored under the key "range" is passed on; without it the audio request has no
  // range.
  if (auto it = request.headers.find("range"); it != request.headers.end()) audio.range = it->second;
  auto r = voice::serve_voice_audio(voice::audio_token_table(), request.window_label, audio);
  return SchemeResponse{r.status, http_reason_phrase(r.status), std::move(r.headers), std::move(r.body)};
}

}  // namespace tov
