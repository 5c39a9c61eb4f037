// The speech library API on PocketSphinx, called directly.
#include <gtest/gtest.h>

#include <atomic>

#include "support/test_env.h"
#include "transcribe/transcribe.h"
#include "voice/speech/speech_fixtures.h"

namespace {

using tov::voice::testing::built_model_archive;
using tov::voice::testing::heard;

struct Loaded {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  Loaded() {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    EXPECT_EQ(transcribe_model_load_file(built_model_archive().c_str(), &lp, &model), TRANSCRIBE_OK);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
    transcribe_model_free(model);  // the session keeps it
  }
  ~Loaded() { transcribe_session_free(session); }
};

std::string take(char* t) {
  std::string s = t ? t : "";
  transcribe_text_free(t);
  return s;
}

TEST(TranscribePocketsphinx, BatchRunHearsTheSpokenWords) {
  tov::test::TempDir dir;
  const std::string spoken = "the weather is nice today";
  auto samples = tov::voice::testing::wav_floats(tov::voice::testing::spoken_wav(dir.path(), "a", spoken));
  Loaded l;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(transcribe_run(l.session, samples.data(), static_cast<int32_t>(samples.size()), &rp), TRANSCRIBE_OK);
  EXPECT_TRUE(heard(spoken, take(transcribe_full_text(l.session))));
}

TEST(TranscribePocketsphinx, StreamCommitsAppendOnlyAndFinalizeCommitsTheRest) {
  tov::test::TempDir dir;
  const std::string spoken = "the weather is nice today. we should go outside";
  auto samples = tov::voice::testing::wav_floats(tov::voice::testing::spoken_wav(dir.path(), "b", spoken));
  Loaded l;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  transcribe_voxtral_realtime_stream_ext ext;
  transcribe_voxtral_realtime_stream_ext_init(&ext);
  sp.ext = &ext;
  ASSERT_EQ(transcribe_stream_begin(l.session, &rp, &sp), TRANSCRIBE_OK);
  std::string last_committed;
  for (size_t at = 0; at < samples.size(); at += 3200) {
    size_t n = std::min<size_t>(3200, samples.size() - at);
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    ASSERT_EQ(transcribe_stream_feed(l.session, samples.data() + at, static_cast<int32_t>(n), &u), TRANSCRIBE_OK);
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    ASSERT_EQ(transcribe_stream_get_text(l.session, &t), TRANSCRIBE_OK);
    std::string committed = t.committed;
    transcribe_stream_text_free(&t);
    ASSERT_EQ(committed.compare(0, last_committed.size(), last_committed), 0) << "commits only grow";
    last_committed = committed;
  }
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  ASSERT_EQ(transcribe_stream_finalize(l.session, &u), TRANSCRIBE_OK);
  transcribe_stream_text t;
  transcribe_stream_text_init(&t);
  ASSERT_EQ(transcribe_stream_get_text(l.session, &t), TRANSCRIBE_OK);
  std::string committed = t.committed, tentative = t.tentative;
  transcribe_stream_text_free(&t);
  EXPECT_EQ(committed.compare(0, last_committed.size(), last_committed), 0);
  EXPECT_EQ(tentative, "");
  EXPECT_TRUE(heard(spoken, committed));
}

TEST(TranscribePocketsphinx, AbortCallbackStopsARun) {
  std::vector<float> silence(16000 * 5, 0.0f);
  Loaded l;
  std::atomic<int> polls{0};
  transcribe_set_abort_callback(
      l.session, [](void* p) { return static_cast<std::atomic<int>*>(p)->fetch_add(1) >= 3; }, &polls);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  EXPECT_EQ(transcribe_run(l.session, silence.data(), static_cast<int32_t>(silence.size()), &rp),
            TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(polls.load(), 4) << "polled once per 100 ms piece until it answered true";
}

TEST(TranscribePocketsphinx, LoadRefusals) {
  tov::test::TempDir dir;
  tov::test::write_text(dir / "junk.tar", std::string(2048, 'x'));
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  transcribe_model* m = nullptr;
  EXPECT_EQ(transcribe_model_load_file((dir / "absent.tar").c_str(), &lp, &m), TRANSCRIBE_ERR_MODEL_FILE_NOT_FOUND);
  EXPECT_EQ(transcribe_model_load_file((dir / "junk.tar").c_str(), &lp, &m), TRANSCRIBE_ERR_MODEL_FILE_INVALID);
  EXPECT_EQ(transcribe_model_load_file(dir.path().c_str(), &lp, &m), TRANSCRIBE_ERR_MODEL_FILE_INVALID);
  lp.struct_size = 4;
  EXPECT_EQ(transcribe_model_load_file(built_model_archive().c_str(), &lp, &m), TRANSCRIBE_ERR_STRUCT_SIZE);
  EXPECT_EQ(m, nullptr);
}

}  // namespace
