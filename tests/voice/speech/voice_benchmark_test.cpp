// Benchmark mode: the real binary on the real model and spoken fixtures, every
// failure text with status 2, and the fixture reader and measurement on their own.
#include "voice/speech/voice_benchmark.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/sha256.h"
#include "base/unique_fd.h"
#include "transcribe/pocketsphinx_models.h"
#include "transcribe/transcribe.h"
#include "transcribe/transcribe_fake.h"
#include "voice/speech/speech_fixtures.h"

// Scripts name only the members they set; g++ 12 warns about the rest despite their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tov::voice {
namespace {

namespace fs = std::filesystem;

// Writes the value little-endian, low byte first, as WAV header fields are stored; u16(0x8000)
// gives the bytes 0x00 then 0x80.
std::string u16(uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
// Two u16 halves, low half first, so u32(16000) gives the bytes 0x80 0x3e 0x00 0x00.
std::string u32(uint32_t v) { return u16(static_cast<uint16_t>(v & 0xffff)) + u16(static_cast<uint16_t>(v >> 16)); }
// Builds a RIFF chunk from a four-byte id, the unpadded body length and the body. An odd body gets
// one zero pad byte after it, so chunk("LIST", "abc") is 4 + 4 + 3 + 1 = 12 bytes.
std::string chunk(const std::string& id, const std::string& body) {
  std::string c = id + u32(static_cast<uint32_t>(body.size())) + body;
  if (body.size() % 2) c += '\0';
  return c;
}
// Builds the 16-byte fmt body. The defaults are tag 1 (integer PCM), mono, 16 kHz and 16 bits, so
// block align is 1 * 16 / 8 = 2 and the byte rate is 32000. Each rejection case changes one
// argument.
std::string fmt_body(uint16_t tag = 1, uint16_t ch = 1, uint32_t rate = 16000, uint16_t bits = 16) {
  uint16_t align = static_cast<uint16_t>(ch * bits / 8);
  return u16(tag) + u16(ch) + u32(rate) + u32(rate * align) + u16(align) + u16(bits);
}
// The RIFF size field counts "WAVE" plus the chunks, hence the +4; the whole file is 8 bytes
// longer than that field.
std::string riff(const std::string& chunks) { return "RIFF" + u32(static_cast<uint32_t>(chunks.size() + 4)) + "WAVE" + chunks; }
// n silent 16-bit samples at two bytes each.
std::string samples_body(size_t n) { return std::string(n * 2, '\0'); }

TEST(BenchmarkFixtureWav, ReaderTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> error;
  };
  // One valid fmt chunk shared by the cases that only vary other parts.
  const std::string fmt = chunk("fmt ", fmt_body());
  // Each case is a whole file image with either the exact error text or nullopt for acceptance. A
  // fmt chunk cut to 14 bytes counts as no fmt chunk. A "junk" chunk that claims 100 bytes when
  // none follow overruns the file. 9,600,000 samples (600 s at 16 kHz) is accepted and one more is
  // rejected, so the limit is inclusive.
  const Case cases[] = {
      {"plain", riff(fmt + chunk("data", samples_body(3))), std::nullopt},
      {"extra chunk first, odd chunk padded", riff(chunk("LIST", "abc") + fmt + chunk("data", samples_body(3))),
       std::nullopt},
      {"two data chunks", riff(fmt + chunk("data", samples_body(3)) + chunk("data", samples_body(5))), std::nullopt},
      {"not RIFF", "RIFX" + riff(fmt).substr(4), "benchmark WAV must be RIFF/WAVE"},
      {"short", "RIFF", "benchmark WAV must be RIFF/WAVE"},
      {"length mismatch", riff(fmt + chunk("data", samples_body(3))) + "x",
       "benchmark WAV RIFF length does not match the file"},
      {"fmt of 14 bytes", riff(chunk("fmt ", fmt_body().substr(0, 14))), "benchmark WAV has no fmt chunk"},
      {"last chunk too long",
       riff(fmt + chunk("data", samples_body(3)) + "junk" + u32(100)), "benchmark WAV chunk extends past the file"},
      {"no data", riff(fmt), "benchmark WAV has no data chunk"},
      {"stereo", riff(chunk("fmt ", fmt_body(1, 2)) + chunk("data", samples_body(4))),
       "benchmark WAV must be mono 16 kHz signed 16-bit PCM"},
      {"8-bit", riff(chunk("fmt ", fmt_body(1, 1, 16000, 8)) + chunk("data", samples_body(4))),
       "benchmark WAV must be mono 16 kHz signed 16-bit PCM"},
      {"44.1 kHz", riff(chunk("fmt ", fmt_body(1, 1, 44100)) + chunk("data", samples_body(4))),
       "benchmark WAV must be mono 16 kHz signed 16-bit PCM"},
      {"float", riff(chunk("fmt ", fmt_body(3)) + chunk("data", samples_body(4))),
       "benchmark WAV must be mono 16 kHz signed 16-bit PCM"},
      {"extensible", riff(chunk("fmt ", fmt_body(65534)) + chunk("data", samples_body(4))),
       "benchmark WAV must be mono 16 kHz signed 16-bit PCM"},
      {"partial sample", riff(fmt + chunk("data", "abc")), "benchmark WAV data has a partial sample"},
      {"empty data", riff(fmt + chunk("data", "")), "benchmark WAV has no samples or exceeds the Voice frame limit"},
      {"9,600,001 samples", riff(fmt + chunk("data", samples_body(9600001))),
       "benchmark WAV has no samples or exceeds the Voice frame limit"},
      {"9,600,000 samples", riff(fmt + chunk("data", samples_body(9600000))), std::nullopt},
  };
  // Every case overwrites the same f.wav in one folder.
  tov::test::TempDir dir;
  for (const auto& c : cases) {
    auto path = dir / "f.wav";
    tov::test::write_text(path, c.bytes);
    auto r = read_benchmark_fixture_wav(path);
    if (c.error) {
      // ASSERT rather than EXPECT, so error() is never read from a successful result.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      // On an unexpected failure the reader's error text is printed with the case name.
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    }
  }
  // Only the prefix is fixed for a missing file; rfind(x, 0) == 0 is a starts-with test.
  EXPECT_EQ(read_benchmark_fixture_wav(dir / "absent.wav").error().rfind("could not read benchmark WAV: ", 0), 0u);
  auto three = dir / "three.wav";
  // Three samples covering the extremes: -32768, 1 and 32767.
  tov::test::write_text(three, riff(fmt + chunk("data", u16(0x8000) + u16(1) + u16(32767))));
  auto a = read_benchmark_fixture_wav(three);
  ASSERT_TRUE(a);
  // Samples are divided by 32767, so 32767 maps to exactly 1.0 and -32768 lands just below -1.0.
  EXPECT_EQ(a->samples, (std::vector<float>{static_cast<float>(-32768 / 32767.0), static_cast<float>(1 / 32767.0), 1.0f}));
  // Duration is samples * 1000 / 16000, here 3 samples = 0.1875 ms.
  EXPECT_EQ(a->duration_ms, 3 * 1000.0 / 16000.0);
}

// ---- an isolated profile for the compiled catalogue --------------------------------------

struct Profile {
  // Declared first because the paths below are built from it, and members initialise in
  // declaration order.
  tov::test::TempDir dir;
  fs::path root = dir / "profile";
  // The model folder is named by the catalogue id under root/profile-models.
  fs::path model_dir = root / "profile-models" / compiled_catalogue().id;
  Json manifest;

  // Copies the built model archive into the profile and writes a manifest whose fields mirror the
  // compiled catalogue. Failure cases edit `manifest` and call write_manifest again.
  Profile() {
    const auto& c = compiled_catalogue();
    fs::create_directories(model_dir);
    fs::copy_file(testing::built_model_archive(), model_dir / c.file_name);
    // The validator is an ETag with a quoted value. The failure table shows that a kind of "ETag",
    // a blank value or a missing validator are all rejected.
    manifest = Json{{"type", "SpeechModelProfile"}, {"purpose", "measurement-only"}, {"artifact", c.file_name},
                    {"id", c.id}, {"revision", c.revision}, {"licenseRevision", c.upstream_revision},
                    {"sourceUrl", c.source_url}, {"sourceFile", c.file_name}, {"sha256", c.sha256},
                    {"sizeBytes", c.size_bytes}, {"downloadValidator", {{"kind", "etag"}, {"value", "\"v\""}}}};
    write_manifest();
  }
  // Rewrites the manifest file from the current `manifest` value, so edits take effect only after
  // this call.
  void write_manifest() { tov::test::write_text(model_dir / "profile-manifest.json", manifest.dump()); }
};

// The hash and duration are computed from the WAV itself, so these checks pass and each failure
// case can break exactly one field.
Json request_for(const fs::path& wav, const std::string& mode = "after-recording", const std::string& cond = "cold") {
  // Duration is the sample count at 16 kHz in milliseconds.
  auto samples = testing::wav_floats(wav);
  return Json{{"fixture", {{"id", "f1"}, {"language", "en"}, {"speechOnsetMs", 0.0}}},
              {"audioPath", wav.string()},
              {"audioSha256", *sha256_file_hex(wav)},
              {"audioDurationMs", samples.size() * 1000.0 / 16000.0},
              {"speechOnsetMs", 0.0},
              {"mode", mode},
              {"language", "automatic"},
              {"condition", cond},
              {"delivery", "unsupported"}};
}

// The shell redirects stdin from the file named in STDIN_FILE, then exec replaces the shell with
// the binary. The exit status therefore belongs to the binary. The binary path becomes "$0" and
// the following arguments become "$@".
std::vector<std::string> binary_argv(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$STDIN_FILE\"", TOVALMERE_BINARY,
                                   "--voice-benchmark"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Writes the input to scratch/stdin.jsonl and can point TMPDIR elsewhere. The two-minute timeout
// allows for loading the real model.
tov::test::RunResult run_binary(const std::vector<std::string>& extra, const std::string& input,
                                const fs::path& scratch, const std::optional<fs::path>& tmpdir = {}) {
  auto in = scratch / "stdin.jsonl";
  tov::test::write_text(in, input);
  tov::test::RunOptions o;
  o.env["STDIN_FILE"] = in.string();
  if (tmpdir) o.env["TMPDIR"] = tmpdir->string();
  o.timeout = std::chrono::milliseconds(120000);
  return tov::test::run_program(binary_argv(extra), o);
}

// Splits on LF and drops any text after the last newline, so "a\nb" yields only {"a"}.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> v;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) v.push_back(out.substr(start, nl - start));
  return v;
}

TEST(VoiceBenchmarkBinary, OneResultLinePerRequestOnTheRealModel) {
  Profile p;
  const std::string spoken = "the weather is nice today";
  auto wav = testing::spoken_wav(p.dir.path(), "w", spoken);
  // The CR-and-spaces line between the requests must be skipped. The second request has no
  // trailing newline and must still be answered.
  std::string input = request_for(wav).dump() + "\r\n   \n" + request_for(wav, "while-speaking", "warm").dump();
  auto r = run_binary({"--profile-root", p.root.string()}, input, p.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  auto first = json_parse(lines[0]), second = json_parse(lines[1]);
  ASSERT_TRUE(first && second);
  std::vector<std::string> top;
  // Top-level keys are collected in the order items() yields them and compared as one list.
  for (auto& [k, v] : first->items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"events", "finalDeliveries", "finalText", "observation", "rawText",
                                           "reliability", "timings"}));
  EXPECT_TRUE(testing::heard(spoken, (*first)["finalText"].get<std::string>()));
  EXPECT_TRUE(testing::heard(spoken, (*second)["finalText"].get<std::string>()));
  // After-recording mode delivers the final text exactly once.
  EXPECT_EQ((*first)["finalDeliveries"], Json::array({(*first)["finalText"]}));
  // The cold request fills only the fresh-process timing; the warm one leaves it null.
  EXPECT_TRUE((*first)["timings"]["freshProcessColdMs"].is_number());
  EXPECT_TRUE((*first)["timings"]["sameProcessWarmMs"].is_null());
  EXPECT_TRUE((*second)["timings"]["freshProcessColdMs"].is_null());
  EXPECT_GT((*first)["timings"]["modelLoadMs"].get<double>(), 0.0);
  // The second request reuses the loaded model. The raw line is checked because only it shows the
  // written "0.0" spelling.
  EXPECT_EQ(lines[1].find("\"modelLoadMs\":0.0") != std::string::npos, true);
  // After-recording feeds nothing. While-speaking feeds two pieces, with trace indexes counted
  // from 0.
  EXPECT_EQ((*first)["observation"]["feedCount"], 0);
  EXPECT_EQ((*first)["observation"]["feedTrace"], Json::array());
  EXPECT_EQ((*second)["observation"]["feedCount"], 2);
  EXPECT_EQ((*second)["observation"]["feedTrace"][1]["index"], 1);
  const auto& c = compiled_catalogue();
  // Model provenance appears under its own key names, taken from the catalogue fields.
  EXPECT_EQ((*second)["observation"]["model"],
            (Json{{"id", c.id}, {"licenseRevision", c.upstream_revision}, {"revision", c.revision},
                  {"sha256", c.sha256}, {"sizeBytes", c.size_bytes}, {"sourceFile", c.file_name},
                  {"sourceUrl", c.source_url}}));
  EXPECT_EQ((*second)["observation"]["runtime"],
            (Json{{"converterRevision", c.converter_provenance}, {"package", c.runtime_name},
                  {"repository", c.runtime_repository}, {"revision", c.runtime_version},
                  {"sourceRevision", c.runtime_revision}}));
  // With delivery "unsupported" in the request, both reliability outcomes are null.
  EXPECT_EQ((*second)["reliability"], (Json{{"clipboardPreserved", nullptr}, {"insertionSucceeded", nullptr}}));
}

TEST(VoiceBenchmarkBinary, FailuresEndTheRunWithStatus2) {
  Profile p;
  auto wav = testing::spoken_wav(p.dir.path(), "w", "hello");
  auto root = p.root.string();
  Json good = request_for(wav);
  // Copies the good request with one key replaced and returns it as one JSONL line.
  auto with = [&](const char* key, Json v) {
    Json j = good;
    j[key] = v;
    return j.dump() + "\n";
  };
  // An upper-cased hash must not match, so the comparison is case-sensitive.
  std::string upper = good["audioSha256"];
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto one_sample = p.dir / "one.wav";
  // A one-sample WAV for the while-speaking minimum.
  tov::test::write_text(one_sample, riff(chunk("fmt ", fmt_body()) + chunk("data", samples_body(1))));
  Json one = request_for(one_sample, "while-speaking");
  // Duration is set to match the one-sample file, so only the two-sample rule can fail.
  one["audioDurationMs"] = 1000.0 / 16000.0;
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::function<void()> setup;
    std::string error;  // the text after "Voice benchmark failed: "
    // When set, only the start of stderr is compared, because the rest varies.
    bool prefix = false;
  };
  double dur = good["audioDurationMs"];
  // Cases cover arguments first, then the profile, then request fields. Each setup edits the
  // manifest or the model file before the run.
  const Case cases[] = {
      {{}, "", nullptr, "missing --profile-root"},
      {{"--profile-root"}, "", nullptr, "--profile-root needs a value"},
      {{"--profile-root", ""}, "", nullptr, "--profile-root needs a value"},
      {{"--profile-root", "--other"}, "", nullptr, "--profile-root needs a value"},
      {{"--profile-root", "relative/folder"}, "", nullptr, "benchmark profile root must be a dedicated absolute folder"},
      {{"--profile-root", "/"}, "", nullptr, "benchmark profile root must be a dedicated absolute folder"},
      {{"--profile-root", "-x"}, "", nullptr, "benchmark profile root must be a dedicated absolute folder"},
      {{"--profile-root", root + "/absent"}, "", nullptr, "could not read the isolated speech profile: ", true},
      {{"--profile-root", root}, "", [&] { p.manifest["extra"] = 1; }, "isolated speech profile is invalid: ", true},
      {{"--profile-root", root}, "", [&] { p.manifest.erase("downloadValidator"); },
       "isolated speech profile does not match the compiled catalogue"},
      {{"--profile-root", root}, "", [&] { p.manifest["downloadValidator"]["kind"] = "ETag"; },
       "isolated speech profile does not match the compiled catalogue"},
      {{"--profile-root", root}, "", [&] { p.manifest["downloadValidator"]["value"] = "  "; },
       "isolated speech profile does not match the compiled catalogue"},
      {{"--profile-root", root}, "", [&] {
         // Moves the archive away and leaves a symlink to it at the model path. The expected text
         // shows this is reported as the wrong model size.
         auto f = p.model_dir / compiled_catalogue().file_name;
         fs::rename(f, p.dir / "moved.tar");
         fs::create_symlink(p.dir / "moved.tar", f);
       }, "isolated speech profile has the wrong model size"},
      {{"--profile-root", root}, "{\"fixture\":1}\n", nullptr, "benchmark request is invalid JSONL: ", true},
      {{"--profile-root", root}, with("audioDurationMs", "1"), nullptr, "benchmark request is invalid JSONL: ", true},
      {{"--profile-root", root}, with("delivery", "inserted"), nullptr, "benchmark request is invalid JSONL: ", true},
      {{"--profile-root", root}, with("repetition", -1), nullptr, "benchmark request is invalid JSONL: ", true},
      {{"--profile-root", root}, with("audioPath", "rel.wav"), nullptr, "benchmark audio path must be absolute"},
      {{"--profile-root", root}, with("audioPath", root + "/none.wav"), nullptr, "could not hash benchmark audio: ",
       true},
      {{"--profile-root", root}, with("audioSha256", upper), nullptr,
       "benchmark audio SHA-256 does not match the sealed fixture"},
      {{"--profile-root", root}, with("fixture", Json{{"id", " "}, {"language", "en"}, {"speechOnsetMs", 0}}), nullptr,
       "benchmark fixture identity is empty"},
      {{"--profile-root", root}, with("audioDurationMs", dur + 0.002), nullptr,
       "benchmark audio duration does not match the sealed fixture"},
      {{"--profile-root", root}, with("speechOnsetMs", -0.5), nullptr,
       "benchmark speech-onset annotation does not match the fixture"},
      {{"--profile-root", root}, with("mode", "batch"), nullptr, "benchmark mode is not supported"},
      {{"--profile-root", root}, with("language", "en"), nullptr,
       "the pinned speech model only accepts automatic language"},
      {{"--profile-root", root}, with("condition", "hot"), nullptr, "benchmark condition is not supported"},
      {{"--profile-root", root}, one.dump(), nullptr, "while-speaking benchmark audio needs at least two samples"},
      {{"--profile-root", root}, "\xff\n", nullptr, "could not read benchmark JSONL: ", true},
  };
  for (const auto& c : cases) {
    // The manifest is saved here and restored after the run, so one case's edit never reaches the
    // next.
    Json saved = p.manifest;
    if (c.setup) c.setup();
    // Written on every case, which also puts back the file a previous case changed.
    p.write_manifest();
    auto r = run_binary(c.args, c.input, p.dir.path());
    // Every failure exits with 2, prints one line on stderr and nothing on stdout.
    EXPECT_EQ(r.exit_code, 2) << c.error;
    std::string want = "Voice benchmark failed: " + c.error;
    if (c.prefix)
      EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, want + "\n");
    EXPECT_EQ(r.out, "") << c.error;
    p.manifest = saved;
    // Undoes the symlink case by moving the real archive back into place.
    auto f = p.model_dir / compiled_catalogue().file_name;
    if (fs::is_symlink(f)) {
      fs::remove(f);
      fs::rename(p.dir / "moved.tar", f);
    }
  }
  // Empty input: the profile is checked, nothing written, success.
  p.write_manifest();
  // Empty input still validates the profile, then exits 0 with no output.
  auto ok = run_binary({"--profile-root", root}, "", p.dir.path());
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
}

// The speech library's unpacked model folders in `dir`.
std::vector<fs::path> model_folders(const fs::path& dir) {
  std::vector<fs::path> out;
  // Only entries whose names start with the library's folder prefix count.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(transcribe::pocketsphinx::kFolderPrefix)) out.push_back(e.path());
  return out;
}

TEST(VoiceBenchmarkBinary, EndsWithoutLeavingTheUnpackedModelBehind) {
  Profile p;
  auto wav = testing::spoken_wav(p.dir.path(), "w", "the weather is nice today");
  const std::string request = request_for(wav).dump() + "\n";
  struct Case {
    const char* name;
    std::string input;
    int exit_code;
  };
  // A failure after the load ends the process without its exit handlers.
  for (const Case& c : {Case{"success", request, 0}, Case{"failure", request + "{\"fixture\":1}\n", 2}}) {
    SCOPED_TRACE(c.name);
    auto tmp = p.dir / (std::string("tmp-") + c.name);
    fs::create_directories(tmp);
    // Each case gets its own TMPDIR, so any leftover folder belongs to that run.
    auto r = run_binary({"--profile-root", p.root.string()}, c.input, p.dir.path(), tmp);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // In the failure case the first request is still answered before the invalid line ends the
    // run.
    EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;
    // No unpacked model folder may remain, whether the run exits 0 or 2.
    EXPECT_EQ(model_folders(tmp), std::vector<fs::path>{});
  }
}

TEST(VoiceBenchmarkBinary, AModelFolderLeftByAKilledRunIsRemovedByTheNextLoad) {
  Profile p;
  auto wav = testing::spoken_wav(p.dir.path(), "w", "the weather is nice today");
  auto tmp = p.dir / "tmp";
  fs::create_directories(tmp);
  auto fifo = p.dir / "requests";
  // Requests go through a FIFO, so the run stays alive waiting for input.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Read and write, so opening it waits for no reader and the run waits for more requests.
  tov::UniqueFd requests(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(requests);
  tov::test::RunOptions o;
  o.env["STDIN_FILE"] = fifo.string();
  o.env["TMPDIR"] = tmp.string();
  // Starts the binary without waiting, reading its stdin from the FIFO.
  tov::test::Spawned run(binary_argv({"--profile-root", p.root.string()}), o);
  const std::string line = request_for(wav).dump() + "\n";
  ASSERT_EQ(::write(requests.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // Waits until unpacking is complete, judged by the dictionary file being present.
  ASSERT_TRUE(tov::test::wait_until(
      [&] {
        auto f = model_folders(tmp);
        return f.size() == 1 && fs::exists(f[0] / "en-us" / "cmudict-en-us.dict");
      },
      std::chrono::seconds(60)));
  auto left = model_folders(tmp);
  // SIGKILL runs no cleanup, so the folder must still be there afterwards.
  run.stop(SIGKILL);
  ASSERT_EQ(model_folders(tmp), left) << "a killed process removes nothing";

  // The next process to unpack a model in the same place removes it.
  tov::test::ScopedEnv env("TMPDIR", tmp.string());
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  transcribe_model* m = nullptr;
  auto copy = p.dir / "copy.tar";
  // The load below succeeds on a copy of the archive with 512 bytes appended.
  tov::test::write_text(copy, tov::test::read_text(testing::built_model_archive()) + std::string(512, 'k'));
  ASSERT_EQ(transcribe_model_load_file(copy.c_str(), &lp, &m), TRANSCRIBE_OK);
  transcribe_model_free(m);
  // Loading in the same TMPDIR removed the folder the killed run left.
  EXPECT_FALSE(fs::exists(left[0]));
}

// ---- in process, on the scriptable library ------------------------------------------------

CompiledCatalogue small_catalogue(const std::string& bytes) {
  // Keeps every catalogue field except hash and size, which are taken from `bytes`, so a profile
  // holding only those bytes matches.
  CompiledCatalogue c = compiled_catalogue();
  c.sha256 = sha256_hex(bytes);
  c.size_bytes = bytes.size();
  return c;
}

// Runs the benchmark in process on the fake transcribe API, using a catalogue for a ten-byte model
// file.
struct SmallRun {
  tov::test::TempDir dir;
  // Initialised before `root` and used by the constructor to name the folder and fill the
  // manifest.
  CompiledCatalogue cat = small_catalogue("tiny model");
  fs::path root = dir / "profile";
  SmallRun() {
    auto d = root / "profile-models" / cat.id;
    fs::create_directories(d);
    tov::test::write_text(d / cat.file_name, "tiny model");
    Json m = {{"type", "SpeechModelProfile"}, {"purpose", "measurement-only"}, {"artifact", cat.file_name},
              {"id", cat.id}, {"revision", cat.revision}, {"licenseRevision", cat.upstream_revision},
              {"sourceUrl", cat.source_url}, {"sourceFile", cat.file_name}, {"sha256", cat.sha256},
              {"sizeBytes", cat.size_bytes}, {"downloadValidator", {{"kind", "last-modified"}, {"value", "x"}}}};
    tov::test::write_text(d / "profile-manifest.json", m.dump());
  }
  // Feeds `input` through a file descriptor and captures output in another. Returns the run's
  // result and everything written.
  std::pair<std::expected<void, std::string>, std::string> run(const std::string& input) {
    auto in = dir / "in", out = dir / "out";
    tov::test::write_text(in, input);
    int ifd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    int ofd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The fake API and catalogue are passed by pointer and outlive the call.
    BenchmarkIo io{ifd, ofd, &transcribe::fake_transcribe_api(), &cat};
    auto r = run_voice_benchmark({"prog", "--voice-benchmark", "--profile-root", root.string()}, io);
    ::close(ifd);
    ::close(ofd);
    return {r, tov::test::read_text(out)};
  }
};

TEST(VoiceBenchmark, EmptyTranscriptHasNoCommittedMilestones) {
  SmallRun s;
  auto wav = s.dir / "three.wav";
  tov::test::write_text(wav, riff(chunk("fmt ", fmt_body()) + chunk("data", samples_body(3))));
  // The fake returns an empty transcript.
  transcribe::reset_fake_transcribe({.run_text = ""});
  auto [r, out] = s.run(request_for(wav).dump() + "\n");
  ASSERT_TRUE(r) << r.error();
  auto j = json_parse(out);
  ASSERT_TRUE(j);
  // With an empty transcript no committed milestone is recorded, yet one empty delivery is still
  // written.
  EXPECT_FALSE((*j)["events"].contains("firstCommittedMs"));
  EXPECT_FALSE((*j)["events"].contains("finalCommittedMs"));
  EXPECT_TRUE((*j)["timings"]["timeToFirstCommittedMs"].is_null());
  EXPECT_EQ((*j)["finalDeliveries"], Json::array({""}));
}

TEST(VoiceBenchmark, WhileSpeakingFeedsTwoPiecesAndAFailingThirdRequestKeepsTheFirstTwo) {
  SmallRun s;
  auto wav = s.dir / "three.wav";
  tov::test::write_text(wav, riff(chunk("fmt ", fmt_body()) + chunk("data", samples_body(3))));
  transcribe::reset_fake_transcribe(
      {.run_text = "x", .feeds = {{0, "", "he"}, {0, "hello", ""}}, .final_committed = "hello"});
  Json ws = request_for(wav, "while-speaking", "warm");
  // The third request has an unsupported mode. It fails after two results are written, and the run
  // returns its error.
  std::string input = request_for(wav).dump() + "\n" + ws.dump() + "\n" + request_for(wav, "sideways").dump() + "\n";
  auto [r, out] = s.run(input);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "benchmark mode is not supported");
  auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 2u);
  // The fake records 3 samples fed whole for the first request, then 1 and 2 for the
  // while-speaking one.
  EXPECT_EQ(transcribe::fake_transcribe_counters().fed_sizes, (std::vector<int32_t>{3, 1, 2}));
  auto j = json_parse(lines[1]);
  EXPECT_TRUE((*j)["events"].contains("firstPartialMs"));
  EXPECT_EQ((*j)["events"]["firstCommittedMs"], (*j)["events"]["finalCommittedMs"]);
  EXPECT_EQ((*j)["finalText"], "hello");
  EXPECT_EQ(lines[1].find("\"modelLoadMs\":0.0") != std::string::npos, true);
  // Both answered requests share one model load.
  EXPECT_EQ(transcribe::fake_transcribe_counters().loads, 1);
}

TEST(VoiceBenchmark, EngineFailuresGiveTheirTexts) {
  SmallRun s;
  auto wav = s.dir / "three.wav";
  tov::test::write_text(wav, riff(chunk("fmt ", fmt_body()) + chunk("data", samples_body(3))));
  // A load status of 3 becomes the "model file not found" text.
  transcribe::reset_fake_transcribe({.load_status = 3});
  auto [r1, o1] = s.run(request_for(wav).dump());
  EXPECT_EQ(r1.error().rfind("native speech benchmark failed: model file not found: load ", 0), 0u) << r1.error();
  // A feed status of 13 turns the while-speaking run into a cancellation.
  transcribe::reset_fake_transcribe({.feeds = {{13, "", ""}}});
  auto [r2, o2] = s.run(request_for(wav, "while-speaking").dump());
  EXPECT_EQ(r2.error(), "native speech benchmark was cancelled");
}

}  // namespace
}  // namespace tov::voice
