#pragma once
// The reference of the speech benchmarks: PocketSphinx's own decoder on its
// own model folder, loaded once in this process, decoding 16-bit samples in
// the same 100 ms pieces our library feeds it. Like ours, every decode starts
// from the model's own noise and cepstral-mean estimates: a decoder that kept
// them from earlier audio searches differently, and the two would not do the
// same work.
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace bench {

struct LoadedDecoder {
  ps_decoder_t* ps = nullptr;
  std::vector<mfcc_t> cmn_start;
  LoadedDecoder() {
    err_set_logfp(nullptr);
    const std::string root = "/usr/share/pocketsphinx/model/en-us";
    cmd_ln_t* c = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (root + "/en-us").c_str(), "-lm",
                              (root + "/en-us.lm.bin").c_str(), "-dict", (root + "/cmudict-en-us.dict").c_str(),
                              nullptr);
    if (c) ps = ps_init(c);
    cmd_ln_free_r(c);
    if (ps && ps_get_feat(ps)->cmn_struct) {
      cmn_t* cmn = ps_get_feat(ps)->cmn_struct;
      cmn_start.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
    }
  }
  ~LoadedDecoder() { ps_free(ps); }
  LoadedDecoder(const LoadedDecoder&) = delete;

  std::string decode(const std::vector<int16>& pcm) {
    ps_start_stream(ps);
    if (cmn_t* cmn = ps_get_feat(ps)->cmn_struct; cmn && !cmn_start.empty()) {
      std::copy(cmn_start.begin(), cmn_start.end(), cmn->cmn_mean);
      std::fill(cmn->sum, cmn->sum + cmn->veclen, mfcc_t{});
      cmn->nframe = 0;
    }
    ps_start_utt(ps);
    for (size_t at = 0; at < pcm.size(); at += 1600)
      ps_process_raw(ps, pcm.data() + at, std::min<size_t>(1600, pcm.size() - at), FALSE, FALSE);
    ps_end_utt(ps);
    int32 score = 0;
    const char* h = ps_get_hyp(ps, &score);
    return h ? h : "";
  }
};

// Fixture samples (value / 32767) back to 16 bits.
inline std::vector<int16> to_pcm16(const std::vector<float>& samples) {
  std::vector<int16> out(samples.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16>(std::lround(samples[i] * 32767.0f));
  return out;
}

}  // namespace bench
