// The speech library API on PocketSphinx, called directly.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "support/test_env.h"
#include "transcribe/pocketsphinx_models.h"
#include "transcribe/transcribe.h"
#include "voice/speech/speech_fixtures.h"

namespace {

namespace fs = std::filesystem;
namespace models = tov::transcribe::pocketsphinx;
using tov::voice::testing::built_model_archive;
using tov::voice::testing::heard;

// Loads the built archive and opens one session on it, releasing its own model handle right away;
// the session alone keeps the model alive until the destructor frees it.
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

// Copies a library-owned string and frees it; null becomes "".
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

// The stream is fed in pieces of 3200 samples, twice the 1600 used as 100 ms below. After each
// feed, the committed text must begin with the previous committed text.
TEST(TranscribePocketsphinx, StreamCommitsAppendOnlyAndFinalizeCommitsTheRest) {
  tov::test::TempDir dir;
  const std::string spoken = "the weather is nice today. we should go outside";
  auto samples = tov::voice::testing::wav_floats(tov::voice::testing::spoken_wav(dir.path(), "b", spoken));
  Loaded l;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  // The stream extension struct is initialised and attached through sp.ext even though none of its
  // fields are changed.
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
  // Once finalize has run, nothing is left tentative; all of the text has been committed.
  EXPECT_EQ(tentative, "");
  EXPECT_TRUE(heard(spoken, committed));
}

// fetch_add returns the old count, so calls 1 to 3 see 0, 1 and 2 and return false, and call 4
// sees 3 and returns true. Five seconds of silence would give 50 pieces of 100 ms, so a count of 4
// shows the run stopped at the first true answer.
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

// TMPDIR points at an empty folder, so any unpacking during a refused load would be visible in it.
TEST(TranscribePocketsphinx, LoadRefusals) {
  tov::test::TempDir dir;
  auto tmp = dir / "tmp";
  std::filesystem::create_directories(tmp);
  tov::test::ScopedEnv env("TMPDIR", tmp.string());
  tov::test::write_text(dir / "junk.tar", std::string(2048, 'x'));
  // A sound archive that holds no model.
  tov::test::write_text(dir / "readme", "no model here");
  auto tar = tov::test::run_program({"tar", "--format=ustar", "-cf", (dir / "other.tar").string(), "-C",
                                     dir.path().string(), "readme"});
  ASSERT_EQ(tar.exit_code, 0) << tar.err;
  ASSERT_EQ(::mkfifo((dir / "fifo.tar").c_str(), 0600), 0);
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  transcribe_model* m = nullptr;
  // Only a missing path gives NOT_FOUND. Junk bytes, a tar without a model, a FIFO and a directory
  // all give FILE_INVALID.
  EXPECT_EQ(transcribe_model_load_file((dir / "absent.tar").c_str(), &lp, &m), TRANSCRIBE_ERR_MODEL_FILE_NOT_FOUND);
  EXPECT_EQ(transcribe_model_load_file((dir / "junk.tar").c_str(), &lp, &m), TRANSCRIBE_ERR_MODEL_FILE_INVALID);
  EXPECT_EQ(transcribe_model_load_file((dir / "other.tar").c_str(), &lp, &m), TRANSCRIBE_ERR_MODEL_FILE_INVALID);
  EXPECT_EQ(transcribe_model_load_file((dir / "fifo.tar").c_str(), &lp, &m), TRANSCRIBE_ERR_MODEL_FILE_INVALID);
  EXPECT_EQ(transcribe_model_load_file(dir.path().c_str(), &lp, &m), TRANSCRIBE_ERR_MODEL_FILE_INVALID);
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "a refused archive leaves nothing unpacked";
  // A params struct_size too small for the struct is refused before the archive is read, and the
  // output handle stays null.
  lp.struct_size = 4;
  EXPECT_EQ(transcribe_model_load_file(built_model_archive().c_str(), &lp, &m), TRANSCRIBE_ERR_STRUCT_SIZE);
  EXPECT_EQ(m, nullptr);
}

}  // namespace

namespace {

// ---- The unpacked model and its decoders, kept for the process ----------------------

// A handle of the archive at `path`.
struct Model {
  // Holds one model handle for the object's lifetime and frees it in the destructor; copying is
  // deleted so the handle is never freed twice.
  transcribe_model* m = nullptr;
  explicit Model(const fs::path& path) {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), &lp, &m), TRANSCRIBE_OK);
  }
  ~Model() { transcribe_model_free(m); }
  Model(const Model&) = delete;
};

// The text of a batch run on a session of its own; with `polls`, the abort
// callback answers true at that poll and the run must end aborted.
std::string run_text(transcribe_model* m, const std::vector<float>& samples, std::optional<int> polls = {}) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe_session_init(m, &sp, &s), TRANSCRIBE_OK);
  // fetch_sub returns the old value, so with polls = 12 the calls see 12 down to 0 and only the
  // 13th returns true. Without polls, the counter is unused.
  std::atomic<int> left{polls.value_or(-1)};
  if (polls)
    transcribe_set_abort_callback(
        s, [](void* p) { return static_cast<std::atomic<int>*>(p)->fetch_sub(1) <= 0; }, &left);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  EXPECT_EQ(transcribe_run(s, samples.data(), static_cast<int32_t>(samples.size()), &rp),
            polls ? TRANSCRIBE_ERR_ABORTED : TRANSCRIBE_OK);
  // The text is read even after an aborted run, so a cancelled run still returns whatever it
  // heard.
  std::string text = take(transcribe_full_text(s));
  transcribe_session_free(s);
  return text;
}

// The committed text of a stream fed in 100 ms batches; with `batches`, the
// stream is dropped unfinished after that many.
std::string stream_text(transcribe_model* m, const std::vector<float>& samples, std::optional<size_t> batches = {}) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe_session_init(m, &sp, &s), TRANSCRIBE_OK);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  transcribe_stream_params stp;
  transcribe_stream_params_init(&stp);
  EXPECT_EQ(transcribe_stream_begin(s, &rp, &stp), TRANSCRIBE_OK);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  size_t fed = 0;
  // The loop stops at the end of the samples or after *batches feeds; the last piece may be
  // shorter than 1600.
  for (size_t at = 0; at < samples.size() && (!batches || fed < *batches); at += 1600, ++fed)
    EXPECT_EQ(transcribe_stream_feed(s, samples.data() + at, static_cast<int32_t>(std::min<size_t>(1600, samples.size() - at)), &u),
              TRANSCRIBE_OK);
  std::string committed;
  // A stream cut short is never finalized; the session is freed mid-stream and "" is returned.
  if (!batches) {
    EXPECT_EQ(transcribe_stream_finalize(s, &u), TRANSCRIBE_OK);
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    EXPECT_EQ(transcribe_stream_get_text(s, &t), TRANSCRIBE_OK);
    committed = t.committed ? t.committed : "";
    transcribe_stream_text_free(&t);
  }
  transcribe_session_free(s);
  return committed;
}

// A copy of the built archive with bytes, and so a digest, of its own: what
// follows the archive's end goes into the digest only.
fs::path own_archive(const fs::path& dir, const std::string& name) {
  // The name is padded with NULs to 512 bytes, and the process id plus a per-process counter make
  // each call's bytes, and so its digest, differ, e.g. "a.tar-4000-0" then "a.tar-4000-1".
  static std::atomic<int> made{0};
  std::string tail = name + "-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
  tail.resize(512, '\0');
  auto path = dir / name;
  tov::test::write_text(path, tov::test::read_text(built_model_archive()) + tail);
  return path;
}

std::vector<fs::path> folders_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(models::kFolderPrefix)) out.push_back(e.path());
  // The list is sorted so the comparison with cache_view().folders does not depend on directory
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

// Unpacked folders go into a temporary folder of the test's own.
struct Scratch {
  tov::test::TempDir dir;
  fs::path tmp = dir / "tmp";
  std::optional<tov::test::ScopedEnv> env;
  Scratch() {
    fs::create_directories(tmp);
    env.emplace("TMPDIR", tmp.string());
  }
};

TEST(TranscribePocketsphinxModels, LaterLoadsOfTheSameBytesTakeTheDecoderBuiltFirst) {
  Scratch x;
  auto path = own_archive(x.dir.path(), "a.tar");
  const uint64_t built = models::cache_view().built;
  { Model a(path); }
  auto view = models::cache_view();
  EXPECT_EQ(view.built, built + 1);
  EXPECT_EQ(view.idle, 1u);
  EXPECT_EQ(view.lent, 0u);
  ASSERT_EQ(view.folders.size(), 1u);
  EXPECT_EQ(folders_in(x.tmp), view.folders) << "the unpacked model stays while the process may load it";

  auto samples = tov::voice::testing::wav_floats(
      tov::voice::testing::spoken_wav(x.dir.path(), "s", "the weather is nice today"));
  auto copy = x.dir / "copy.tar";
  // The copy has the same bytes and so the same digest, so its load takes the pooled decoder:
  // built stays at +1, lent is 1 while held, and there is still one archive.
  fs::copy_file(path, copy);
  for (const auto& p : {path, copy}) {
    SCOPED_TRACE(p.filename().string());
    Model again(p);
    EXPECT_TRUE(heard("the weather is nice today", run_text(again.m, samples)));
    EXPECT_EQ(models::cache_view().built, built + 1) << "nothing unpacked is built twice";
    EXPECT_EQ(models::cache_view().lent, 1u);
  }
  EXPECT_EQ(models::cache_view().archives, 1u);
  EXPECT_EQ(folders_in(x.tmp).size(), 1u) << "a copy's own unpacked folder is not kept";
}

TEST(TranscribePocketsphinxModels, LoadsAtOnceEachRunOnADecoderOfTheirOwn) {
  Scratch x;
  auto path = own_archive(x.dir.path(), "a.tar");
  const std::string spoken = "the weather is nice today. we should go outside";
  auto samples = tov::voice::testing::wav_floats(tov::voice::testing::spoken_wav(x.dir.path(), "s", spoken));
  const uint64_t built = models::cache_view().built;
  std::string alone;
  { Model one(path); alone = run_text(one.m, samples); }
  EXPECT_TRUE(heard(spoken, alone));
  {
    std::vector<std::unique_ptr<Model>> held;
    // The first of the three holders takes the decoder left idle by the load above, and the other
    // two are built, giving built + 3 in all. Each thread then runs its own session, and every
    // text must match the single run.
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Model>(path));
    EXPECT_EQ(models::cache_view().built, built + 3);
    EXPECT_EQ(models::cache_view().lent, 3u);
    std::vector<std::string> texts(held.size());
    std::vector<std::thread> runs;
    for (size_t i = 0; i < held.size(); ++i)
      runs.emplace_back([&, i] { texts[i] = run_text(held[i]->m, samples); });
    for (auto& t : runs) t.join();
    for (const auto& t : texts) EXPECT_EQ(t, alone);
  }
  auto view = models::cache_view();
  EXPECT_EQ(view.idle, models::kIdleDecoders) << "decoders past the pool's size are freed";
  EXPECT_EQ(view.lent, 0u);
}

TEST(TranscribePocketsphinxModels, AReplacedArchiveIsLoadedAnewAndTheOldFolderGoesWithItsLastHolder) {
  Scratch x;
  // The old archive stays held while a different file is renamed over its path.
  auto path = own_archive(x.dir.path(), "model.tar");
  auto old = std::make_unique<Model>(path);
  auto first = folders_in(x.tmp);
  ASSERT_EQ(first.size(), 1u);
  // Replaced as an installer would: a new file renamed over the old.
  fs::rename(own_archive(x.dir.path(), "next.tar"), path);
  const uint64_t built = models::cache_view().built;
  {
    // The new bytes at the same path give a second archive and a second folder, and the old folder
    // stays because the old decoder is still lent.
    Model replaced(path);
    EXPECT_EQ(models::cache_view().built, built + 1);
    EXPECT_EQ(models::cache_view().archives, 2u);
    EXPECT_EQ(folders_in(x.tmp).size(), 2u) << "the old folder stays while a decoder of it is lent";
  }
  // Releasing the last holder of the old archive frees its decoder, drops the archive to one and
  // removes the old folder; only the new folder remains.
  old.reset();
  auto view = models::cache_view();
  EXPECT_EQ(view.archives, 1u);
  EXPECT_EQ(view.idle, 1u) << "the old archive's decoder is freed, not pooled";
  auto left = folders_in(x.tmp);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0], first[0]);
  EXPECT_EQ(view.folders, left);
}

// A cleaner of the temporary folder removes the unpacked model under the running
// program while a decoder of it is lent; loading the archive again unpacks it
// anew, and the lent decoder's return removes nothing but what it owned.
TEST(TranscribePocketsphinxModels, AFolderRemovedWhileADecoderIsLentIsUnpackedAgain) {
  tov::test::TempDir audio;
  const std::string spoken = "the weather is nice today";
  auto samples = tov::voice::testing::wav_floats(tov::voice::testing::spoken_wav(audio.path(), "s", spoken));
  struct Case {
    const char* name;
    bool copy;  // loaded again under another name
  };
  for (const Case& c : {Case{"the same file", false}, Case{"a copy of it", true}}) {
    SCOPED_TRACE(c.name);
    Scratch x;
    auto path = own_archive(x.dir.path(), "a.tar");
    auto lent = std::make_unique<Model>(path);
    auto gone = folders_in(x.tmp);
    ASSERT_EQ(gone.size(), 1u);
    // The unpacked folder is deleted while its decoder is still lent; that decoder must still be
    // able to run.
    fs::remove_all(gone[0]);
    EXPECT_TRUE(heard(spoken, run_text(lent->m, samples))) << "a lent decoder needs no folder";

    auto again_path = path;
    if (c.copy) fs::copy_file(path, again_path = x.dir / "copy.tar");
    fs::path fresh;
    {
      Model again(again_path);
      ASSERT_NE(again.m, nullptr);
      EXPECT_TRUE(heard(spoken, run_text(again.m, samples)));
      auto now = folders_in(x.tmp);
      ASSERT_EQ(now.size(), 1u) << "unpacked once more, and kept";
      fresh = now[0];
    }
    // Another program's folder takes the removed one's name.
    fs::create_directories(gone[0] / "en-us");
    tov::test::write_text(gone[0] / "en-us" / "file", "x");
    int held = ::open(gone[0].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    // The stale decoder is freed rather than pooled, and the only folder listed is the fresh one.
    lent.reset();
    EXPECT_TRUE(fs::exists(gone[0] / "en-us" / "file")) << "the lent decoder's return removed a folder not its own";
    auto view = models::cache_view();
    EXPECT_EQ(view.archives, 1u);
    EXPECT_EQ(view.lent, 0u);
    EXPECT_EQ(view.idle, 1u) << "the lent decoder is freed, not pooled";
    EXPECT_EQ(view.folders, std::vector<fs::path>{fresh});
    EXPECT_TRUE(fs::is_directory(fresh / "en-us"));
    const uint64_t built = view.built;
    {
      // The original path loads from the fresh folder's pooled decoder, so built does not change.
      Model third(path);
      EXPECT_TRUE(heard(spoken, run_text(third.m, samples)));
    }
    EXPECT_EQ(models::cache_view().built, built) << "the fresh folder's decoder serves the next load";
    ::close(held);
  }
}

// An unheld folder with the prefix counts as left behind and is removed. A flock-held folder is
// kept, and a symlink with the prefix is neither followed nor emptied.
TEST(TranscribePocketsphinxModels, FoldersNobodyHoldsAreRemovedByTheNextUnpack) {
  Scratch x;
  auto folder = [&](const std::string& suffix) {
    auto p = x.tmp / (std::string(models::kFolderPrefix) + suffix);
    fs::create_directories(p / "en-us");
    tov::test::write_text(p / "en-us" / "file", "x");
    return p;
  };
  auto crashed = folder("crashd");
  auto live = folder("livexx");
  int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // A link in the folders' place leads nowhere it could remove.
  auto elsewhere = x.dir / "elsewhere";
  fs::create_directories(elsewhere);
  tov::test::write_text(elsewhere / "keep", "x");
  // The symlink uses the folder prefix, so folders_in counts it; that is why the total below is 3.
  fs::create_directory_symlink(elsewhere, x.tmp / (std::string(models::kFolderPrefix) + "linkxx"));

  { Model m(own_archive(x.dir.path(), "a.tar")); }
  EXPECT_FALSE(fs::exists(crashed));
  EXPECT_TRUE(fs::exists(live / "en-us" / "file"));
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
  EXPECT_EQ(folders_in(x.tmp).size(), 3u);  // ours, the live one and the link
  ::close(held);
}

// Quiet speech is cut off after 12 polls or 12 batches on a decoder that is then reused. A later
// full run on that same decoder must give exactly the text of its first run.
TEST(TranscribePocketsphinxModels, ARunAfterACancelledOneHearsWhatAFreshDecoderHears) {
  Scratch x;
  tov::test::TempDir audio;
  auto quiet = tov::voice::testing::wav_floats(
      tov::voice::testing::spoken_wav(audio.path(), "q", "remember to buy milk bread and coffee"));
  for (auto& v : quiet) v *= 0.05f;  // moves the noise and cepstral-mean estimates far
  auto samples = tov::voice::testing::wav_floats(
      tov::voice::testing::spoken_wav(audio.path(), "s", "the weather is nice today. we should go outside"));

  struct Case {
    const char* name;
    std::function<std::string(transcribe_model*)> hear;
    std::function<void(transcribe_model*)> cancelled;
  };
  const std::vector<Case> cases = {
      {"batch", [&](transcribe_model* m) { return run_text(m, samples); },
       [&](transcribe_model* m) { run_text(m, quiet, 12); }},
      {"stream", [&](transcribe_model* m) { return stream_text(m, samples); },
       [&](transcribe_model* m) { stream_text(m, quiet, 12); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = own_archive(x.dir.path(), std::string(c.name) + ".tar");
    const uint64_t built = models::cache_view().built;
    std::string fresh;
    { Model m(path); fresh = c.hear(m.m); }
    { Model m(path); c.cancelled(m.m); }
    { Model m(path); c.cancelled(m.m); c.cancelled(m.m); }
    Model m(path);
    // Every load of the same path reused one decoder, so only one was built for this case.
    EXPECT_EQ(models::cache_view().built, built + 1) << "one decoder served every load";
    EXPECT_EQ(c.hear(m.m), fresh);
  }
}

}  // namespace
