/*
 * Runs a speech benchmark driven by line-delimited JSON read from an input descriptor, writing one
 * JSON result line per request to an output descriptor. It first checks the measurement-only
 * profile under --profile-root against the compiled catalogue, including the model file's type,
 * size and SHA-256, and then reads requests until end of input. Each request's audio must match
 * its stated digest and be mono 16 kHz 16-bit WAV. The engine is loaded on the first request that
 * passes these checks and is reused afterwards. run_benchmark_request times one batch run or one
 * two-piece stream and reports events, timings, model identity and peak RSS; any failure ends the
 * whole run with its message.
 */
#include "voice/speech/voice_benchmark.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/fs.h"
#include "base/result.h"
#include "base/sha256.h"
#include "base/text.h"

namespace tov::voice {
namespace {

// Upper bound in bytes on a WAV data chunk; read_benchmark_fixture_wav refuses larger or empty
// data.
constexpr size_t kMaxDataBytes = 19200000;

// Milliseconds from `from` to `to`, or 0 when `to` is earlier. The interval is split into whole
// seconds and leftover nanoseconds before converting to double; e.g. 2.000250 s becomes 2 +
// 0.00025 and then 2000.25 ms.
double ms_between(BenchClock::time_point from, BenchClock::time_point to) {
  if (to < from) return 0.0;
  auto d = to - from;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return (static_cast<double>(s.count()) + static_cast<double>(ns.count()) / 1000000000.0) * 1000.0;
}

// Milliseconds from `from` until now on the benchmark clock.
double since(BenchClock::time_point from) { return ms_between(from, BenchClock::now()); }

bool is_blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

// ---- JSON records with their member order ----------------------------------------

struct Field {
  // A member's JSON name, and whether members_of refuses its absence.
  const char* name;
  bool required;
};

// Gives the members of an object, or of an array in declaration order, by name;
// refuses unknown members, missing required ones and arrays of the wrong length.
std::expected<std::map<std::string, const Json*>, std::string> members_of(const Json& v,
                                                                          const std::vector<Field>& fields,
                                                                          const char* expecting) {
  // An array is read by position, element i going to fields[i], which works only because both
  // field lists put every required field before the optional ones. Example: a 9-element request
  // array fills fixture through delivery and leaves the three optional members absent.
  std::map<std::string, const Json*> out;
  if (v.is_object()) {
    for (const auto& [name, value] : v.items()) {
      bool known = false;
      // The first unknown name ends the parse, before any required member is checked.
      for (const auto& f : fields) known = known || name == f.name;
      if (!known) return std::unexpected("unknown field `" + utf8_lossy(name) + "`");
      out[name] = &value;
    }
  } else if (v.is_array()) {
    size_t required = 0;
    for (const auto& f : fields) required += f.required ? 1 : 0;
    // The array length must be at least the required count and at most the full list, so a
    // 13-element request array is refused.
    if (v.size() < required || v.size() > fields.size())
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " + expecting);
    for (size_t i = 0; i < v.size(); ++i) out[fields[i].name] = &v[i];
  } else {
    return std::unexpected(std::string("invalid type: expected ") + expecting);
  }
  // Required members that are missing are reported in list order, and the first one wins.
  for (const auto& f : fields)
    if (f.required && !out.count(f.name)) return std::unexpected(std::string("missing field `") + f.name + "`");
  return out;
}

// at() throws for a name that is not in the map, so callers pass only required member names.
std::expected<std::string, std::string> text_member(const std::map<std::string, const Json*>& m, const char* name) {
  const Json* v = m.at(name);
  if (!v->is_string()) return std::unexpected(std::string("invalid type for `") + name + "`: expected a string");
  return v->get<std::string>();
}

// Accepts any JSON number, integer or floating, and returns it as a double.
std::expected<double, std::string> number_member(const std::map<std::string, const Json*>& m, const char* name) {
  const Json* v = m.at(name);
  if (!v->is_number()) return std::unexpected(std::string("invalid type for `") + name + "`: expected f64");
  return v->get<double>();
}

// The isolated profile's manifest: it has a purpose member and no languages or runtime members.
struct ProfileManifest {
  std::string type, purpose, artifact, id, revision, license_revision, source_url, source_file, sha256;
  uint64_t size_bytes = 0;
  std::optional<DownloadValidator> validator;
};

// The first nine entries of `fields` must stay in the same order as the `texts` pointers below,
// because the loop pairs them by index.
std::expected<ProfileManifest, std::string> deserialize_profile_manifest(const Json& v) {
  static const std::vector<Field> fields = {
      {"type", true},       {"purpose", true},    {"artifact", true}, {"id", true},
      {"revision", true},   {"licenseRevision", true}, {"sourceUrl", true}, {"sourceFile", true},
      {"sha256", true},     {"sizeBytes", true},  {"downloadValidator", false}};
  auto m = members_of(v, fields, "struct ProfileManifest");
  if (!m) return std::unexpected(m.error());
  ProfileManifest p;
  std::string* texts[] = {&p.type, &p.purpose, &p.artifact, &p.id, &p.revision,
                          &p.license_revision, &p.source_url, &p.source_file, &p.sha256};
  for (size_t i = 0; i < 9; ++i) {
    auto t = text_member(*m, fields[i].name);
    if (!t) return std::unexpected(t.error());
    *texts[i] = std::move(*t);
  }
  const Json* size = m->at("sizeBytes");
  // Only non-negative integers pass, so a sizeBytes of 1.0 or -1 is refused.
  if (!size->is_number_unsigned()) return std::unexpected(std::string("invalid type for `sizeBytes`: expected u64"));
  p.size_bytes = size->get<uint64_t>();
  // A downloadValidator that is present but null leaves validator empty, and run_voice_benchmark
  // then refuses the profile because it requires a validator.
  if (auto it = m->find("downloadValidator"); it != m->end()) {
    auto val = deserialize_profile_validator(*it->second);
    if (!val) return std::unexpected(val.error());
    p.validator = *val;
  }
  return p;
}

// Holds the request members that are checked later, with the fixture's members flattened into the
// fixture_ fields.
struct Request {
  std::string fixture_id, fixture_language;
  double fixture_onset = 0;
  std::string audio_path, audio_sha256;
  double audio_duration_ms = 0, speech_onset_ms = 0;
  std::string mode, language, condition;
};

// Parses one request line. fixture, delivery and the optional repetition, sampleIndex and warmup
// members are checked for shape, but only the fixture's values are kept.
std::expected<Request, std::string> deserialize_request(const Json& v) {
  static const std::vector<Field> fields = {
      {"fixture", true},   {"audioPath", true}, {"audioSha256", true}, {"audioDurationMs", true},
      {"speechOnsetMs", true}, {"mode", true},  {"language", true},    {"condition", true},
      {"delivery", true},  {"repetition", false}, {"sampleIndex", false}, {"warmup", false}};
  auto m = members_of(v, fields, "struct Request");
  if (!m) return std::unexpected(m.error());
  Request r;
  // deserialize_fixture
  static const std::vector<Field> fixture_fields = {{"id", true}, {"language", true}, {"speechOnsetMs", true}};
  // The fixture may itself be an object or an array of two or three elements.
  auto fx = members_of(*m->at("fixture"), fixture_fields, "struct Fixture");
  if (!fx) return std::unexpected(fx.error());
  auto id = text_member(*fx, "id");
  auto lang = text_member(*fx, "language");
  auto onset = number_member(*fx, "speechOnsetMs");
  // All three fixture members are read before any error is returned, and the first failure in the
  // order id, language, onset is the one reported.
  if (!id) return std::unexpected(id.error());
  if (!lang) return std::unexpected(lang.error());
  if (!onset) return std::unexpected(onset.error());
  r.fixture_id = *id;
  r.fixture_language = *lang;
  r.fixture_onset = *onset;
  for (auto [name, dest] : {std::pair{"audioPath", &r.audio_path}, std::pair{"audioSha256", &r.audio_sha256},
                            std::pair{"mode", &r.mode}, std::pair{"language", &r.language},
                            std::pair{"condition", &r.condition}}) {
    auto t = text_member(*m, name);
    if (!t) return std::unexpected(t.error());
    *dest = std::move(*t);
  }
  auto dur = number_member(*m, "audioDurationMs");
  if (!dur) return std::unexpected(dur.error());
  r.audio_duration_ms = *dur;
  auto so = number_member(*m, "speechOnsetMs");
  if (!so) return std::unexpected(so.error());
  r.speech_onset_ms = *so;
  // The delivery kind: "unsupported", or {"unsupported": null}.
  const Json* d = m->at("delivery");
  // Both spellings name the same single variant: the string "unsupported", or an object whose one
  // key is "unsupported" with a null value.
  bool delivery_ok = (d->is_string() && d->get<std::string>() == "unsupported") ||
                     (d->is_object() && d->size() == 1 && d->contains("unsupported") && (*d)["unsupported"].is_null());
  if (!delivery_ok) {
    // The error names the given string or the single key; any other shape, such as a number or a
    // two-key object, gives an empty name.
    std::string name = d->is_string() ? d->get<std::string>() : (d->is_object() && d->size() == 1 ? d->begin().key() : "");
    return std::unexpected("unknown variant `" + utf8_lossy(name) + "`, expected `unsupported`");
  }
  // These two may be absent or null; otherwise they must be non-negative integers.
  for (const char* name : {"repetition", "sampleIndex"}) {
    auto it = m->find(name);
    if (it != m->end() && !it->second->is_null() && !it->second->is_number_unsigned())
      return std::unexpected(std::string("invalid value for `") + name + "`: expected a non-negative integer");
  }
  // Unlike the two members above, a null warmup is refused.
  if (auto it = m->find("warmup"); it != m->end() && !it->second->is_boolean())
    return std::unexpected(std::string("invalid type for `warmup`: expected a boolean"));
  return r;
}

// Benchmark error texts carry only the IoError's message.
std::string os_error_text(const IoError& e) { return e.message; }

// Standard input as lines; a closed descriptor is the end of input.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // Nothing at the end of input.
  std::expected<std::optional<std::string>, std::string> next() {
    for (;;) {
      // Each returned line keeps its trailing newline; a last line without one is returned once
      // end of input has been reached.
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos || (eof_ && !buf_.empty())) {
        size_t end = nl == std::string::npos ? buf_.size() : nl + 1;
        std::string line = buf_.substr(0, end);
        buf_.erase(0, end);
        // The check runs on each line separately; a newline byte never occurs inside a multi-byte
        // UTF-8 sequence, so splitting at it cannot cut a valid character.
        if (!is_valid_utf8(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
        return line;
      }
      if (eof_) return std::optional<std::string>{};
      char chunk[8192];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // An interrupted read is retried.
      if (n < 0 && errno == EINTR) continue;
      // EBADF is turned into a zero-byte read, so it sets eof_ exactly as a real end of input
      // does.
      if (n < 0 && errno == EBADF) n = 0;
      if (n < 0) return std::unexpected(IoError::from_errno(errno).message);
      // Once eof_ is set, any buffered bytes are returned as one final line, and every later call
      // returns nothing.
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

bool within(double a, double b) { return std::isfinite(a) && std::fabs(a - b) <= 0.001; }

}  // namespace

// ---- fixture audio ------------------------------------------------------------------

uint16_t read_wav_u16(std::string_view b, size_t o) {
  // Little-endian read of the two bytes at o; the caller must keep o + 1 in range.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[o]) | (static_cast<uint8_t>(b[o + 1]) << 8));
}

// Little-endian 32-bit value built from two 16-bit halves, low half first.
uint32_t read_wav_u32(std::string_view b, size_t o) {
  return static_cast<uint32_t>(read_wav_u16(b, o)) | (static_cast<uint32_t>(read_wav_u16(b, o + 2)) << 16);
}

// Walks the RIFF chunks from offset 12, just past the RIFF header, reading each chunk's 8-byte id
// and size. A fmt chunk of at least 16 bytes fills the format fields, and a later one overwrites
// an earlier one; only the first data chunk is kept. Input under 20 bytes is reported as having no
// fmt chunk.
std::expected<WavLayout, std::string> walk_benchmark_wav(std::string_view bytes) {
  if (bytes.size() < 20) return std::unexpected(std::string("benchmark WAV has no fmt chunk"));
  WavLayout w;
  bool fmt = false, data = false;
  size_t header = 12;
  while (header + 8 <= bytes.size()) {
    uint64_t size = read_wav_u32(bytes, header + 4);
    // The size is widened to 64 bits before the sum, and a chunk whose body runs past the end of
    // the file is refused instead of read.
    if (header + 8 + size > bytes.size()) return std::unexpected(std::string("benchmark WAV chunk extends past the file"));
    std::string_view id = bytes.substr(header, 4);
    size_t body = header + 8;
    if (id == "fmt " && size >= 16) {
      w.format_tag = read_wav_u16(bytes, body);
      w.channels = read_wav_u16(bytes, body + 2);
      w.sample_rate = read_wav_u32(bytes, body + 4);
      w.byte_rate = read_wav_u32(bytes, body + 8);
      w.block_align = read_wav_u16(bytes, body + 12);
      w.bits_per_sample = read_wav_u16(bytes, body + 14);
      fmt = true;
    } else if (id == "data" && !data) {
      w.data_offset = body;
      w.data_size = static_cast<size_t>(size);
      data = true;
    }
    // An odd-sized chunk is followed by one pad byte; e.g. a chunk at 12 with size 17 has its body
    // at 20 and the next header at 38. The loop stops once fewer than 8 bytes remain.
    header = body + static_cast<size_t>(size) + (size & 1);
  }
  if (!fmt) return std::unexpected(std::string("benchmark WAV has no fmt chunk"));
  if (!data) return std::unexpected(std::string("benchmark WAV has no data chunk"));
  return w;
}

// Reads one signed 16-bit sample every `width` bytes and scales it by 1/32767, dropping any
// trailing partial sample. 32767 maps to 1.0 and -32768 to about -1.00003.
std::vector<float> benchmark_pcm16_to_f32(std::string_view body, size_t width) {
  std::vector<float> out;
  out.reserve(body.size() / width);
  for (size_t i = 0; i + width <= body.size(); i += width)
    out.push_back(static_cast<float>(static_cast<int16_t>(read_wav_u16(body, i)) / 32767.0));
  return out;
}

// The RIFF length field plus 8 must equal the file size exactly, and the format must be tag 1 with
// one channel, 16 kHz, 32000 bytes per second, 2-byte blocks and 16 bits per sample.
std::expected<FixtureAudio, std::string> read_benchmark_fixture_wav(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected("could not read benchmark WAV: " + os_error_text(bytes.error()));
  std::string_view b = *bytes;
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE")
    return std::unexpected(std::string("benchmark WAV must be RIFF/WAVE"));
  if (static_cast<uint64_t>(read_wav_u32(b, 4)) + 8 != b.size())
    return std::unexpected(std::string("benchmark WAV RIFF length does not match the file"));
  auto w = walk_benchmark_wav(b);
  if (!w) return std::unexpected(w.error());
  if (w->format_tag != 1 || w->channels != 1 || w->sample_rate != 16000 || w->byte_rate != 32000 ||
      w->block_align != 2 || w->bits_per_sample != 16)
    return std::unexpected(std::string("benchmark WAV must be mono 16 kHz signed 16-bit PCM"));
  // An odd data size would leave half a sample at the end.
  if (w->data_size % 2 != 0) return std::unexpected(std::string("benchmark WAV data has a partial sample"));
  if (w->data_size == 0 || w->data_size > kMaxDataBytes)
    return std::unexpected(std::string("benchmark WAV has no samples or exceeds the Voice frame limit"));
  FixtureAudio a;
  a.samples = benchmark_pcm16_to_f32(b.substr(w->data_offset, w->data_size), 2);
  // Samples times 1000 over 16000; e.g. 32000 data bytes are 16000 samples, which is 1000 ms.
  a.duration_ms = static_cast<double>(w->data_size / 2) * 1000.0 / 16000.0;
  return a;
}

std::string benchmark_failure_text(const EngineFailure& failure) {
  // An empty failure stands for cancellation or an abort and gets its own text.
  if (!failure) return "native speech benchmark was cancelled";
  return "native speech benchmark failed: " + *failure;
}

// ---- one measurement ----------------------------------------------------------------

std::expected<Json, std::string> run_benchmark_request(SpeechEngine& engine, std::string_view mode,
                                                       std::string_view condition, double speech_onset_ms,
                                                       const FixtureAudio& audio, BenchClock::time_point bench_start,
                                                       BenchClock::time_point request_start,
                                                       const BenchmarkProfile& profile, const CompiledCatalogue& cat,
                                                       double model_load_ms, double first_audio_ms) {
  // Every event time is in milliseconds since request_start, which already includes hashing and
  // parsing the audio; only inference_wall counts from here.
  auto measurement_start = BenchClock::now();
  std::optional<double> first_partial, first_committed, final_committed;
  std::vector<double> feed_trace;
  double stop_accepted = 0, provider_final = 0;
  std::string final_text;
  bool streaming = mode != "after-recording";
  // After-recording mode sends the whole capture to one batch run. Stop is accepted before
  // inference begins, and any committed text appears only with the provider's final result.
  if (!streaming) {
    stop_accepted = since(request_start);
    auto cancel = new_flag();
    auto text = engine.run(audio.samples, std::nullopt, cancel);
    if (!text) return std::unexpected(benchmark_failure_text(text.error()));
    provider_final = since(request_start);
    // A blank transcript leaves both committed times unset, and the JSON then omits them.
    if (!is_blank(*text)) first_committed = final_committed = provider_final;
    final_text = std::move(*text);
  } else {
    auto cancel = new_flag();
    auto stream = engine.begin_stream(cancel);
    if (!stream) return std::unexpected(benchmark_failure_text(stream.error()));
    auto& s = **stream;
    size_t n = audio.samples.size();
    std::span<const float> all(audio.samples);
    // The audio is fed in two halves, the second taking any odd sample; e.g. 5 samples are fed as
    // 2 and then 3. run_voice_benchmark requires at least two samples in this mode, so neither
    // half is empty.
    for (auto piece : {all.subspan(0, n / 2), all.subspan(n / 2)}) {
      auto u = s.feed(piece);
      if (!u) {
        // The stream is cancelled and then destroyed before the error is returned.
        s.cancel();
        stream->reset();
        return std::unexpected(benchmark_failure_text(u.error()));
      }
      feed_trace.push_back(since(request_start));
      if (!first_partial && !is_blank(u->text)) first_partial = since(request_start);
      // A feed counts as committing only when some commit text is non-blank; final_committed keeps
      // the time of the latest such feed.
      bool committed = false;
      for (const auto& c : u->commits) committed = committed || !is_blank(c.text);
      if (committed) {
        double t = since(request_start);
        if (!first_committed) first_committed = t;
        final_committed = t;
      }
    }
    // Taken after the last feed and before finalize, so finalLatencyMs covers finalize and
    // take_commits.
    stop_accepted = since(request_start);
    auto text = s.finalize();
    if (!text) {
      stream->reset();
      return std::unexpected(benchmark_failure_text(text.error()));
    }
    // Commits that come out of finalize count as committed at provider_final.
    auto commits = s.take_commits();
    provider_final = since(request_start);
    bool committed = false;
    for (const auto& c : commits) committed = committed || !is_blank(c.text);
    if (committed) {
      if (!first_committed) first_committed = provider_final;
      final_committed = provider_final;
    }
    stream->reset();
    final_text = std::move(*text);
  }
  double inference_wall = since(measurement_start);
  rusage usage{};
  // ru_maxrss is the process's peak so far, so it also covers the model load and any earlier
  // requests.
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::unexpected(std::string("could not read native process RSS"));
  if (usage.ru_maxrss < 0) return std::unexpected(std::string("native process RSS was negative"));
  // Linux reports the peak in KiB.
  uint64_t peak_rss = static_cast<uint64_t>(usage.ru_maxrss) * 1024;

  Json events = Json::object();
  if (final_committed) events["finalCommittedMs"] = *final_committed;
  events["firstAudioFrameMs"] = first_audio_ms;
  if (first_committed) events["firstCommittedMs"] = *first_committed;
  if (first_partial) events["firstPartialMs"] = *first_partial;
  events["providerFinalMs"] = provider_final;
  events["speechOnsetMs"] = speech_onset_ms;
  events["stopAcceptedMs"] = stop_accepted;
  Json trace = Json::array();
  for (size_t i = 0; i < feed_trace.size(); ++i) trace.push_back(Json{{"atMs", feed_trace[i]}, {"index", i}});

  // A cold timing runs from the benchmark's start and fills freshProcessColdMs; a warm timing runs
  // from this request's start and fills sameProcessWarmMs. The other of the two is null.
  bool cold = condition == "cold";
  double to_step7 = since(cold ? bench_start : request_start);
  // Clamped at zero. In batch mode it spans the engine run, and in streaming mode it spans
  // finalize and take_commits.
  double final_latency = std::max(provider_final - stop_accepted, 0.0);
  Json timings = Json::object();
  timings["finalLatencyMs"] = final_latency;
  timings["freshProcessColdMs"] = cold ? Json(to_step7) : Json(nullptr);
  timings["inferenceWallMs"] = inference_wall;
  timings["modelLoadMs"] = model_load_ms;
  timings["peakRssBytes"] = peak_rss;
  timings["sameProcessWarmMs"] = cold ? Json(nullptr) : Json(to_step7);
  timings["stopToProviderFinalMs"] = final_latency;
  // Measured from the first audio frame, not from request start, and clamped at zero; null when
  // nothing was committed.
  timings["timeToFirstCommittedMs"] =
      first_committed ? Json(std::max(*first_committed - first_audio_ms, 0.0)) : Json(nullptr);

  // licenseRevision reports the catalogue's upstream revision, which the profile manifest's
  // licenseRevision was required to equal.
  Json model = {{"id", cat.id},
                {"licenseRevision", cat.upstream_revision},
                {"revision", cat.revision},
                {"sha256", cat.sha256},
                {"sizeBytes", cat.size_bytes},
                {"sourceFile", profile.file_name},
                {"sourceUrl", profile.source_url}};
  Json runtime = {{"converterRevision", cat.converter_provenance},
                  {"package", cat.runtime_name},
                  {"repository", cat.runtime_repository},
                  {"revision", cat.runtime_version},
                  {"sourceRevision", cat.runtime_revision}};
  Json observation = Json::object();
  observation["audioDurationMs"] = audio.duration_ms;
  observation["condition"] = std::string(condition);
  observation["delivery"] = "unsupported";
  // Two in streaming mode, one for each half fed; zero for a batch run.
  observation["feedCount"] = streaming ? 2 : 0;
  observation["feedTrace"] = trace;
  observation["finalizedAfterFeeds"] = streaming;
  observation["finalizedAtMs"] = provider_final;
  observation["mode"] = std::string(mode);
  observation["model"] = model;
  observation["monotonicClock"] = "CLOCK_MONOTONIC (std::chrono::steady_clock)";
  observation["peakRssBytes"] = peak_rss;
  observation["persistence"] = "unsupported";
  observation["runtime"] = runtime;

  Json result = Json::object();
  result["events"] = events;
  // The single final text appears in finalDeliveries, finalText and rawText; reliability members
  // are null.
  result["finalDeliveries"] = Json::array({final_text});
  result["finalText"] = final_text;
  result["observation"] = observation;
  result["rawText"] = final_text;
  result["reliability"] = Json{{"clipboardPreserved", nullptr}, {"insertionSucceeded", nullptr}};
  result["timings"] = timings;
  return result;
}

// ---- the run ------------------------------------------------------------------------------

std::expected<std::vector<std::string>, std::string> read_benchmark_arguments(const std::vector<std::string>& args) {
  // Every argument must be valid UTF-8, and the arguments are returned unchanged.
  for (const auto& a : args)
    if (!is_valid_utf8(a)) return std::unexpected(std::string("benchmark arguments must be UTF-8"));
  return args;
}

// Uses the api and catalogue from io when they are given, and otherwise the linked library and the
// compiled catalogue. Returns success only at end of input, after every request line has been
// answered.
std::expected<void, std::string> run_voice_benchmark(const std::vector<std::string>& raw_args, const BenchmarkIo& io) {
  const auto& api = io.api ? *io.api : transcribe::linked_transcribe_api();
  const auto& cat = io.catalogue ? *io.catalogue : compiled_catalogue();
  auto args = read_benchmark_arguments(raw_args);
  if (!args) return std::unexpected(args.error());
  auto bench_start = BenchClock::now();

  // The first --profile-root is the one used. Its value must exist, be non-empty and not look like
  // another flag, so "--profile-root --x" is refused.
  auto flag_at = std::find(args->begin(), args->end(), "--profile-root");
  if (flag_at == args->end()) return std::unexpected(std::string("missing --profile-root"));
  auto value_at = flag_at + 1;
  if (value_at == args->end() || value_at->empty() || (value_at->size() >= 2 && value_at->rfind("--", 0) == 0))
    return std::unexpected(std::string("--profile-root needs a value"));
  std::filesystem::path root(*value_at);
  // "/" alone is refused because it has no relative part, and relative paths are refused because
  // they do not start with '/'.
  if (value_at->front() != '/' || !root.has_relative_path())
    return std::unexpected(std::string("benchmark profile root must be a dedicated absolute folder"));

  auto manifest_path = root / "profile-models" / cat.id / "profile-manifest.json";
  auto manifest_bytes = read_file(manifest_path);
  if (!manifest_bytes)
    return std::unexpected("could not read the isolated speech profile: " + os_error_text(manifest_bytes.error()));
  auto parsed = json_parse_unique_members(*manifest_bytes);
  if (!parsed) return std::unexpected("isolated speech profile is invalid: " + parsed.error());
  auto manifest = deserialize_profile_manifest(*parsed);
  if (!manifest) return std::unexpected("isolated speech profile is invalid: " + manifest.error());
  const auto& m = *manifest;
  // Unlike an installed manifest, the isolated profile must carry a valid validator.
  bool validator_ok = m.validator && (m.validator->kind == "etag" || m.validator->kind == "last-modified") &&
                      !is_blank(m.validator->value);
  if (m.type != "SpeechModelProfile" || m.purpose != "measurement-only" || m.artifact != cat.file_name ||
      m.id != cat.id || m.revision != cat.revision || m.license_revision != cat.upstream_revision ||
      m.source_url != cat.source_url || m.source_file != cat.file_name || m.sha256 != cat.sha256 ||
      m.size_bytes != cat.size_bytes || !validator_ok)
    return std::unexpected(std::string("isolated speech profile does not match the compiled catalogue"));

  auto model_path = manifest_path.parent_path() / cat.file_name;
  struct stat st;
  // lstat does not follow links, so a symbolic link at the model path is not a regular file and is
  // refused.
  if (::lstat(model_path.c_str(), &st) != 0)
    return std::unexpected("could not inspect the isolated speech profile: " + IoError::from_errno(errno).message);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != cat.size_bytes)
    return std::unexpected(std::string("isolated speech profile has the wrong model size"));
  auto digest = sha256_file_hex(model_path);
  if (!digest) return std::unexpected("could not hash the isolated speech profile: " + digest.error().message);
  if (*digest != cat.sha256) return std::unexpected(std::string("isolated speech profile failed its SHA-256 check"));

  BenchmarkProfile profile;
  profile.profile.model_path = model_path;
  profile.profile.measured_sha256 = *digest;
  // Equal to st_size, which was just checked against the catalogue size.
  profile.profile.measured_size = cat.size_bytes;
  profile.file_name = cat.file_name;
  profile.source_url = cat.source_url;

  std::unique_ptr<SpeechEngine> engine;
  LineReader lines(io.input_fd);
  for (;;) {
    auto line = lines.next();
    if (!line) return std::unexpected("could not read benchmark JSONL: " + line.error());
    if (!*line) return {};
    std::string text = std::move(**line);
    // Strips one trailing newline and then one carriage return, so LF and CRLF lines read the
    // same; blank lines are skipped.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (is_blank(text)) continue;
    auto value = json_parse_unique_members(text);
    if (!value) return std::unexpected("benchmark request is invalid JSONL: " + value.error());
    auto req = deserialize_request(*value);
    if (!req) return std::unexpected("benchmark request is invalid JSONL: " + req.error());
    const Request& r = *req;

    // Taken before the audio is hashed, so firstAudioFrameMs includes hashing and WAV parsing.
    auto request_start = BenchClock::now();
    if (r.audio_path.empty() || r.audio_path[0] != '/')
      return std::unexpected(std::string("benchmark audio path must be absolute"));
    // The digest is checked before the WAV is parsed, so a file that differs from the sealed
    // fixture is never decoded.
    auto audio_digest = sha256_file_hex(r.audio_path);
    if (!audio_digest) return std::unexpected("could not hash benchmark audio: " + audio_digest.error().message);
    if (*audio_digest != r.audio_sha256)
      return std::unexpected(std::string("benchmark audio SHA-256 does not match the sealed fixture"));
    auto audio = read_benchmark_fixture_wav(r.audio_path);
    if (!audio) return std::unexpected(audio.error());
    double first_audio = since(request_start);
    if (is_blank(r.fixture_id) || is_blank(r.fixture_language))
      return std::unexpected(std::string("benchmark fixture identity is empty"));
    if (!within(r.audio_duration_ms, audio->duration_ms))
      return std::unexpected(std::string("benchmark audio duration does not match the sealed fixture"));
    if (!std::isfinite(r.speech_onset_ms) || r.speech_onset_ms < 0 || !within(r.speech_onset_ms, r.fixture_onset))
      return std::unexpected(std::string("benchmark speech-onset annotation does not match the fixture"));
    if (r.mode != "after-recording" && r.mode != "while-speaking")
      return std::unexpected(std::string("benchmark mode is not supported"));
    // Both spellings mean automatic detection; the engine is always run without a language.
    if (r.language != "automatic" && r.language != "auto")
      return std::unexpected(std::string("the pinned speech model only accepts automatic language"));
    if (r.condition != "cold" && r.condition != "warm")
      return std::unexpected(std::string("benchmark condition is not supported"));
    // Streaming feeds two halves, and each must hold at least one sample.
    if (r.mode == "while-speaking" && audio->samples.size() < 2)
      return std::unexpected(std::string("while-speaking benchmark audio needs at least two samples"));
    double model_load_ms = 0.0;
    // The engine is loaded only on the first valid request, so model_load_ms is nonzero only in
    // that request's result.
    if (!engine) {
      auto load_start = BenchClock::now();
      auto loaded = load_speech_engine(model_path, api);
      if (!loaded) return std::unexpected(benchmark_failure_text(loaded.error()));
      engine = std::move(*loaded);
      model_load_ms = since(load_start);
    }
    auto result = run_benchmark_request(*engine, r.mode, r.condition, r.speech_onset_ms, *audio, bench_start,
                                        request_start, profile, cat, model_load_ms, first_audio);
    if (!result) return std::unexpected(result.error());
    // Each result is written as one JSON text followed by a newline, and a failed write ends the
    // run.
    auto out = json_dump(*result);
    if (!out) return std::unexpected("could not write benchmark result: " + out.error());
    if (auto w = write_all(io.output_fd, *out); !w)
      return std::unexpected("could not write benchmark result: " + w.error().message);
    if (auto w = write_all(io.output_fd, "\n"); !w)
      return std::unexpected("could not finish benchmark result: " + w.error().message);
  }
}

}  // namespace tov::voice
