#pragma once
// The answer to one Voice request, made by the history's request handlers
// and passed on unchanged by the runtime.
#include <string>
#include <utility>

#include "base/json.h"

namespace tov::voice {

// A JSON value, or a sentence for the person using the page.
struct VoiceReply {
  bool is_value = true;
  Json value;
  std::string message;
  static VoiceReply of_value(Json v) { return VoiceReply{true, std::move(v), {}}; }
  static VoiceReply user_message(std::string m) { return VoiceReply{false, nullptr, std::move(m)}; }
};

}  // namespace tov::voice
