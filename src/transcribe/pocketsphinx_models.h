#pragma once
// The PocketSphinx decoders behind transcribe_model handles. A model archive is
// unpacked once per process into a temporary folder that stays while the
// archive is in use, and its decoders go back to a small pool when their
// handle is freed, so a later load of the same archive takes a ready decoder
// instead of unpacking and building one. Archives are known by the file's
// identity (device, inode, size, modification and change times) and by the
// SHA-256 of the bytes that were unpacked.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "transcribe/transcribe.h"

struct ps_decoder_s;

namespace tov::transcribe::pocketsphinx {

// Unpacked folders are "<temporary folder>/<kFolderPrefix>XXXXXX"; each holds a
// lock while its process lives, so a later process removes those a crash left.
inline constexpr const char* kFolderPrefix = "tovalmere-speech-model-";
// Idle decoders kept per archive. One: a decoder holds ~90 MB, and a capture
// overlapping a retry is rare enough to build its second decoder afresh.
inline constexpr size_t kIdleDecoders = 1;

struct Decoder;

// A decoder for the archive at `path`, lent until return_decoder.
transcribe_status take_decoder(const char* path, Decoder** out);
// Takes the decoder back; its utterance must have ended.
void return_decoder(Decoder* decoder);

ps_decoder_s* decoder_handle(Decoder& decoder);
// Starts an utterance as a decoder just built would: the noise and
// cepstral-mean estimates of earlier runs are forgotten.
bool start_fresh_utterance(Decoder& decoder);

// What the process holds, for tests.
struct CacheView {
  size_t archives = 0;
  size_t idle = 0;
  size_t lent = 0;
  uint64_t built = 0;  // decoders built since the process started
  std::vector<std::filesystem::path> folders;
};
CacheView cache_view();

// Removes every unpacked folder; later loads fail. The process is ending.
void remove_unpacked_folders();

}  // namespace tov::transcribe::pocketsphinx
