/*
 * Lays out the Voice history folder and performs its durable reads and writes through the seam
 * that history_fs answers. New files are written under a hidden temporary sibling name and synced.
 * They then take their final name by link, which never overwrites, or by rename, which replaces.
 * The containing folder is synced so the name survives power loss. Readers open with O_NOFOLLOW
 * and O_NONBLOCK, and open_history_file also compares device and inode between lstat and fstat, so
 * a file swapped between checks is rejected. The capture WAV starts with a header for zero
 * samples, takes whole 16-bit samples with data syncs about once a second, and is sealed by
 * rewriting the header with the final count.
 */
#include "voice/history/history_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"

namespace tov::voice {

namespace {

// Process-wide counters give each call a different temporary or deletion-stage name, including
// calls from other threads.
std::atomic<uint64_t> temporary_counter{1};
std::atomic<uint64_t> stage_counter{1};

IoError error(IoErrorKind kind, std::string_view message) { return IoError::make(kind, std::string(message)); }

std::unexpected<IoError> fail(IoErrorKind kind, std::string_view message) {
  return std::unexpected(error(kind, message));
}

// A bare file name has an empty parent; the current folder is answered for it, so the folder can
// still be opened and synced.
fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Used for cleanup after another failure. The unlink result is dropped so the first error is the
// one reported.
void remove_quietly(HistoryFs& fsys, const fs::path& path) { (void)fsys.unlink(path); }

}  // namespace

// ---- Layout and ids ----------------------------------------------------------

HistoryLayout history_layout(const fs::path& home_root) { return HistoryLayout{home_root, home_root / "voice-history"}; }

// The id is joined as given. Only an id that passed is_capture_id is sure to be free of slashes
// and dots.
fs::path capture_document_path(const fs::path& history, std::string_view id) {
  return history / "voice-captures" / (std::string(id) + ".md");
}

fs::path capture_asset_path(const fs::path& history, std::string_view id) {
  return history / "assets" / (std::string(id) + ".wav");
}

// Accepts one to kMaxCaptureIdBytes bytes of ASCII letters, digits, underscore or hyphen. Explicit
// ranges avoid locale-dependent classification. Example: "a-1_B" passes; "a.b" and the empty
// string fail.
bool is_capture_id(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxCaptureIdBytes) return false;
  for (char c : bytes) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> parse_capture_id(std::string_view bytes) {
  if (!is_capture_id(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::optional<std::string> parse_capture_id_str(std::string_view text) { return parse_capture_id(text); }

// InvalidData becomes the history's invalid error, and the IoError is not kept. Every other kind
// is kept inside an Io error.
HistoryError HistoryError::from_io(IoError e) {
  if (e.kind == IoErrorKind::InvalidData) return invalid();
  return HistoryError{Kind::Io, std::move(e)};
}

// One process-wide mutex, built on first use. replace_history_document holds it for its whole
// read, compare and write.
std::mutex& history_lock() {
  static std::mutex lock;
  return lock;
}

// ---- Layout creation -------------------------------------------------------------

IoStatus sync_directory(const fs::path& dir) {
  // Opens the folder read-only and fsyncs it, which flushes its entries, such as a newly linked or
  // renamed name. Only the sync result is reported; the close result is dropped.
  HistoryFs& fsys = history_fs();
  auto file = open_file(fsys, dir, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  auto r = file->sync();
  file->reset();
  return r;
}

// O_EXCL makes this fail if the name already exists, so nothing is overwritten. The first failure
// among write, sync and close is kept, and on any failure the partly written file is removed.
IoStatus write_new_synced_file(const fs::path& path, std::string_view text) {
  HistoryFs& fsys = history_fs();
  auto file = open_file(fsys, path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!file) return std::unexpected(file.error());
  IoStatus written = file->write_all(text);
  if (written) written = file->sync();
  IoStatus closed = file->close();
  if (written && !closed) written = closed;
  if (!written) remove_quietly(fsys, path);
  return written;
}

IoStatus ensure_history_layout(const fs::path& history) {
  HistoryFs& fsys = history_fs();
  std::vector<fs::path> made;
  // create_folders adds to `made` only the folders it actually created, parents first.
  for (const char* sub : {"voice-captures", "assets", "collections"}) {
    if (auto r = create_folders(fsys, history / sub, &made); !r) return r;
  }
  // A folder made here exists after a power loss only once its parent's
  // entries are flushed; the history folder's own entries are flushed below.
  for (const auto& dir : made) {
    fs::path parent = folder_of(dir);
    if (parent == history) continue;
    if (auto r = sync_directory(parent); !r) return r;
  }
  // The history folder is synced even when nothing was made, and then the seed pages are written.
  if (auto r = sync_directory(history); !r) return r;
  return seed_history_documents(history);
}

IoStatus seed_history_documents(const fs::path& history) {
  // The index is seeded first; a failure there returns before the collection page is tried.
  if (auto r = seed_history_document(history / "index.md", kHistoryIndexSeed); !r) return r;
  return seed_history_document(history / "collections" / "voice-captures.md", kCapturesCollectionSeed);
}

IoStatus seed_history_document(const fs::path& path, std::string_view text) {
  HistoryFs& fsys = history_fs();
  // Whatever stands there already (a page edited by hand, even a folder) stays.
  auto existing = fsys.lstat(path);
  // Any existing entry means success without writing, including a dangling symbolic link, since
  // lstat does not follow links.
  if (existing) return {};
  if (existing.error().kind != IoErrorKind::NotFound) return std::unexpected(existing.error());

  // The page is built under a hidden temporary name and linked into place, so the final name never
  // shows a partly written page.
  auto temp = temporary_sibling_name(path, temporary_counter.fetch_add(1), "next", TemporaryStyle::Hidden);
  if (!temp) return fail(IoErrorKind::InvalidInput, "the document name is unavailable");
  if (auto written = write_new_synced_file(*temp, text); !written) return written;
  // link refuses to replace an existing name. A page that appeared after the lstat therefore
  // stays, and AlreadyExists counts as success. The temporary name is removed either way, leaving
  // only the final name.
  auto linked = fsys.link(*temp, path);
  remove_quietly(fsys, *temp);
  if (!linked && linked.error().kind != IoErrorKind::AlreadyExists) return linked;
  // Makes the new name durable; this also runs after AlreadyExists.
  return sync_directory(folder_of(path));
}

// ---- Probes and readers --------------------------------------------------------

IoResult<Presence> probe_history_directory(const fs::path& path) {
  // lstat does not follow links, so a symbolic link to a folder reports InvalidData rather than
  // Present.
  auto st = history_fs().lstat(path);
  if (!st) {
    if (st.error().kind == IoErrorKind::NotFound) return Presence::Absent;
    return std::unexpected(st.error());
  }
  if (st->is_directory()) return Presence::Present;
  return fail(IoErrorKind::InvalidData, "the history directory is not a regular directory");
}

HistoryResult<Presence> history_directory_present(const fs::path& path) {
  auto r = probe_history_directory(path);
  if (!r) return std::unexpected(HistoryError::from_io(r.error()));
  return *r;
}

namespace {
// Checks each folder in order and answers at the first one that is absent or fails. The result is
// Present only when every folder exists.
HistoryResult<Presence> walk_present(std::initializer_list<fs::path> paths) {
  for (const auto& p : paths) {
    auto r = history_directory_present(p);
    if (!r || *r == Presence::Absent) return r;
  }
  return Presence::Present;
}
}  // namespace

HistoryResult<Presence> captures_directory_present(const HistoryLayout& layout) {
  return walk_present({layout.base, layout.history, layout.history / "voice-captures"});
}

HistoryResult<Presence> assets_directory_present(const HistoryLayout& layout) {
  return walk_present({layout.base, layout.history, layout.history / "assets"});
}

IoResult<HistoryFile> open_history_file(const fs::path& path) {
  HistoryFs& fsys = history_fs();
  // A path with no relative part, such as the root, names no file to open.
  if (!path.has_relative_path()) return fail(IoErrorKind::InvalidData, "the history file has no parent");
  auto folder = probe_history_directory(path.parent_path());
  if (!folder) return std::unexpected(folder.error());
  // Reported as NotFound so that probe_history_file reads a missing folder as Absent.
  if (*folder == Presence::Absent) return fail(IoErrorKind::NotFound, "the history directory is absent");
  auto seen = fsys.lstat(path);
  if (!seen) return std::unexpected(seen.error());
  if (!seen->is_regular()) return fail(IoErrorKind::InvalidData, "the history file is not a regular file");
  // O_NONBLOCK: a FIFO swapped in after the lstat must not block the open.
  auto file = open_file(fsys, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (!file) return std::unexpected(file.error());
  auto now = file->stat();
  if (!now) return std::unexpected(now.error());
  // A regular file whose device or inode differs from the lstat result was swapped in between the
  // two calls.
  if (!now->is_regular() || now->dev != seen->dev || now->ino != seen->ino)
    return fail(IoErrorKind::InvalidData, kHistoryFileChanged);
  return std::move(*file);
}

// Only NotFound means Absent; a non-regular or swapped file is an error, not absence.
IoResult<Presence> probe_history_file(const fs::path& path) {
  auto file = open_history_file(path);
  if (file) return Presence::Present;
  if (file.error().kind == IoErrorKind::NotFound) return Presence::Absent;
  return std::unexpected(file.error());
}

HistoryResult<std::string> read_capture_document(const HistoryLayout& layout, std::string_view id) {
  auto present = captures_directory_present(layout);
  if (!present) return std::unexpected(present.error());
  // A missing folder on the way is reported as a NotFound Io error.
  if (*present == Presence::Absent)
    return std::unexpected(HistoryError{HistoryError::Kind::Io, error(IoErrorKind::NotFound, "the capture document is absent")});
  auto file = open_history_file(capture_document_path(layout.history, id));
  if (!file) return std::unexpected(HistoryError::from_io(file.error()));
  auto bytes = file->read_to_end();
  if (!bytes) return std::unexpected(HistoryError{HistoryError::Kind::Io, bytes.error()});
  return std::move(*bytes);
}

// No lstat comes first here. The opened file's device and inode are answered with its bytes, so
// callers can later tell whether the name still points at the same file.
IoResult<HistoryDocument> read_history_document(const fs::path& path) {
  auto file = open_file(history_fs(), path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (!file) return std::unexpected(file.error());
  auto st = file->stat();
  if (!st) return std::unexpected(st.error());
  if (!st->is_regular()) return fail(IoErrorKind::InvalidInput, "the history document is not a file");
  auto bytes = file->read_to_end();
  if (!bytes) return std::unexpected(bytes.error());
  return HistoryDocument{std::move(*bytes), st->dev, st->ino};
}

// ---- Writers -------------------------------------------------------------------

std::optional<fs::path> temporary_sibling(const fs::path& path, uint64_t counter) {
  return temporary_sibling_name(path, counter, "next", TemporaryStyle::Hidden);
}

// Compare-and-swap of a whole document under history_lock. The current bytes must equal
// `expected`, otherwise WouldBlock is reported. The new text is fully written and synced under a
// temporary name. The document is then read again and must still match in bytes, device and inode
// before rename replaces it. On any failure after the temporary was written, the temporary is
// removed.
IoStatus replace_history_document(const fs::path& path, std::string_view expected, std::string_view next) {
  std::lock_guard<std::mutex> guard(history_lock());
  HistoryFs& fsys = history_fs();

  auto before = read_history_document(path);
  if (!before) return std::unexpected(before.error());
  if (before->bytes != expected) return fail(IoErrorKind::WouldBlock, "the history document changed");

  auto temp = temporary_sibling(path, temporary_counter.fetch_add(1));
  if (!temp) return fail(IoErrorKind::InvalidInput, "the document name is unavailable");

  if (auto written = write_new_synced_file(*temp, next); !written) return written;

  auto again = read_history_document(path);
  if (!again) {
    remove_quietly(fsys, *temp);
    return std::unexpected(again.error());
  }
  if (again->bytes != expected || again->dev != before->dev || again->ino != before->ino) {
    remove_quietly(fsys, *temp);
    return fail(IoErrorKind::WouldBlock, "the history document changed");
  }
  // rename replaces the target in one step, so readers see either the old document or the new one.
  if (auto r = fsys.rename(*temp, path); !r) {
    remove_quietly(fsys, *temp);
    return r;
  }
  // Makes the rename durable in the folder.
  return sync_directory(folder_of(path));
}

// Answers, without creating it, a hidden sibling name for which lstat reports NotFound. A path
// with no file name answers no stage. Up to 32 counter values are tried, and a name taken by any
// entry is skipped.
IoResult<std::optional<fs::path>> reserve_deletion_stage(const fs::path& path) {
  if (!path.has_relative_path() || !path.has_filename()) return std::optional<fs::path>{};
  HistoryFs& fsys = history_fs();
  for (int attempt = 0; attempt < 32; ++attempt) {
    auto stage = temporary_sibling_name(path, stage_counter.fetch_add(1), "delete", TemporaryStyle::Hidden);
    if (!stage) return std::optional<fs::path>{};
    auto st = fsys.lstat(*stage);
    if (st) continue;
    if (st.error().kind == IoErrorKind::NotFound) return std::optional<fs::path>(*stage);
    return std::unexpected(st.error());
  }
  return fail(IoErrorKind::AlreadyExists, "no deletion stage is available");
}

namespace {
// Creates `path` new with `text`, durable together with its folder entry, and
// keeps it open; on any failure nothing is left behind.
IoResult<HistoryFile> create_durable_file(const fs::path& path, std::string_view text) {
  HistoryFs& fsys = history_fs();
  // Opened read-write so the caller can keep using the returned file; O_EXCL refuses an existing
  // name.
  auto file = open_file(fsys, path, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (!file) return std::unexpected(file.error());
  IoStatus r = file->write_all(text);
  if (r) r = file->sync();
  // The file is relied on once this returns: its folder entry must be durable too.
  if (r) r = sync_directory(folder_of(path));
  if (!r) {
    // The descriptor is closed before the name is removed.
    file->reset();
    remove_quietly(fsys, path);
    return std::unexpected(r.error());
  }
  return std::move(*file);
}
}  // namespace

IoResult<HistoryFile> create_capture_document(const fs::path& path, std::string_view text) {
  return create_durable_file(path, text);
}

// Each append is synced before returning. A failed write_all may leave part of the text in the
// file.
IoStatus append_capture_document(HistoryFile& document, std::string_view text) {
  if (auto r = document.write_all(text); !r) return r;
  return document.sync();
}

// Like create_durable_file, but the lock is taken on the temporary before any content is written,
// and the file appears at `path` through link. The document is therefore locked from the first
// moment its name exists, and an existing document at `path` makes link fail instead of being
// replaced. The open descriptor keeps the file and its lock after the temporary name is removed.
IoResult<HistoryFile> create_locked_capture_document(const fs::path& path, std::string_view text) {
  HistoryFs& fsys = history_fs();
  auto temp = temporary_sibling_name(path, temporary_counter.fetch_add(1), "next", TemporaryStyle::Hidden);
  if (!temp) return fail(IoErrorKind::InvalidInput, "the document name is unavailable");
  auto file = open_file(fsys, *temp, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (!file) return std::unexpected(file.error());
  IoStatus r = lock_live_capture(*file);
  if (r) r = file->write_all(text);
  if (r) r = file->sync();
  if (r) r = fsys.link(*temp, path);
  // Records whether the final name was created, so cleanup removes it only in that case; a failure
  // before link leaves nothing at `path`.
  const bool linked = bool(r);
  remove_quietly(fsys, *temp);
  // The file is relied on once this returns: its folder entry must be durable too.
  if (r) r = sync_directory(folder_of(path));
  if (!r) {
    file->reset();
    if (linked) remove_quietly(fsys, path);
    return std::unexpected(r.error());
  }
  return std::move(*file);
}

// WouldBlock means another open file holds the flock. Seams that keep the default try_lock always
// grant it.
IoStatus lock_live_capture(HistoryFile& document) {
  if (!document.is_open()) return fail(IoErrorKind::InvalidInput, "the capture document is not open");
  auto locked = document.seam().try_lock(document.fd());
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return fail(IoErrorKind::WouldBlock, "another process holds the capture document");
  return {};
}

// ---- Capture WAV ---------------------------------------------------------------

namespace {

// WAV fields are little-endian; these write the low byte first.
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Little-endian readers matching put_u16 and put_u32.
uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

constexpr uint32_t kMaxU32 = 0xffffffffu;

}  // namespace

// Builds the 44-byte RIFF header for 16-bit mono PCM at 16000 samples a second, with byte rate
// 32000 and block align 2. The data size is two bytes per sample and the RIFF size is data plus
// 36, each clamped to the 32-bit maximum instead of wrapping. Example: 16000 samples give data
// 32000 and RIFF 32036.
std::array<uint8_t, 44> wav_header(uint64_t samples) {
  std::array<uint8_t, 44> h{};
  uint64_t data = samples <= kMaxU32 / 2 ? samples * 2 : kMaxU32;
  uint64_t riff = data + 36 <= kMaxU32 ? data + 36 : kMaxU32;
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, static_cast<uint32_t>(riff));
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);
  put_u16(h.data() + 22, 1);
  put_u32(h.data() + 24, 16000);
  put_u32(h.data() + 28, 32000);
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, static_cast<uint32_t>(data));
  return h;
}

namespace {
std::string_view header_bytes(const std::array<uint8_t, 44>& h) {
  return std::string_view(reinterpret_cast<const char*>(h.data()), h.size());
}
}  // namespace

IoResult<CaptureWav> create_capture_wav(const fs::path& path, std::function<uint64_t()> clock) {
  // Without a clock, the monotonic millisecond clock is used.
  if (!clock) clock = [] { return tov::monotonic_ms(); };
  auto file = create_durable_file(path, header_bytes(wav_header(0)));
  if (!file) return std::unexpected(file.error());
  CaptureWav wav;
  wav.path = path;
  // The sync done at creation counts as the first full sync and starts the one-second timer.
  wav.last_full_sync_ms = clock();
  wav.samples_written = 0;
  wav.full_syncs = 1;
  wav.file = std::move(*file);
  wav.clock = std::move(clock);
  return wav;
}

// Writes at most the room left under kCaptureSampleLimit and answers the accepted count, the
// dropped count and whether the limit is now reached. Each sample is encoded little-endian from
// its two's-complement bits. Example: with a limit of 100, 95 written and 10 offered, 5 are
// accepted, 5 are dropped and the limit flag is set.
std::expected<AppendOutcome, WavFailure> append_capture_samples(std::optional<CaptureWav>& slot,
                                                                std::span<const int16_t> samples) {
  if (!slot) return std::unexpected(WavFailure{});
  CaptureWav& wav = *slot;
  // The min keeps room at zero, instead of wrapping, once the count has reached the limit.
  const uint64_t room = kCaptureSampleLimit - std::min(wav.samples_written, kCaptureSampleLimit);
  const uint64_t accepted = std::min<uint64_t>(samples.size(), room);
  if (accepted) {
    std::string bytes(accepted * 2, '\0');
    for (uint64_t i = 0; i < accepted; ++i) {
      uint16_t v = static_cast<uint16_t>(samples[i]);
      bytes[2 * i] = static_cast<char>(v & 0xff);
      bytes[2 * i + 1] = static_cast<char>(v >> 8);
    }
    size_t written = 0;
    auto r = wav.file.write_all(bytes, &written);
    // Only whole samples that reached the file count: the sealed header must
    // not claim bytes the file does not have.
    wav.samples_written += written / 2;
    if (!r) {
      if (written % 2 != 0) {
        // A half sample would shift every later one; the next append starts over it.
        const uint64_t end = kWavHeaderBytes + 2 * wav.samples_written;
        (void)wav.file.truncate(end);
        (void)wav.file.seek(static_cast<int64_t>(end), SEEK_SET);
      }
      return std::unexpected(WavFailure{r.error()});
    }
  }
  const uint64_t now = wav.clock();
  // A clock that went backwards counts as no time passed.
  const uint64_t elapsed = now >= wav.last_full_sync_ms ? now - wav.last_full_sync_ms : 0;
  // Data is synced only once at least 1000 ms have passed since the last sync. Example: last sync
  // at 5000, so 5999 skips and 6000 syncs.
  if (elapsed / 1000 >= 1) {
    if (auto r = wav.file.sync_data(); !r) return std::unexpected(WavFailure{r.error()});
    wav.last_full_sync_ms = now;
    // Saturates rather than wrapping.
    if (wav.full_syncs != UINT64_MAX) ++wav.full_syncs;
  }
  return AppendOutcome{accepted, samples.size() - accepted, wav.samples_written == kCaptureSampleLimit};
}

// The WAV is taken out of the slot first, so the slot is empty whether sealing succeeds or fails.
// The header is rewritten at offset 0 with the final count and data-synced. The first failure
// among seek, write, sync and close is reported.
std::expected<uint64_t, WavFailure> seal_capture_wav(std::optional<CaptureWav>& slot) {
  if (!slot) return std::unexpected(WavFailure{});
  CaptureWav wav = std::move(*slot);
  slot.reset();
  IoStatus r;
  if (auto at = wav.file.seek(0, SEEK_SET); !at) r = std::unexpected(at.error());
  if (r) r = wav.file.write_all(header_bytes(wav_header(wav.samples_written)));
  if (r) r = wav.file.sync_data();
  IoStatus closed = wav.file.close();
  if (r && !closed) r = closed;
  if (!r) return std::unexpected(WavFailure{r.error()});
  return wav.samples_written;
}

// Syncs and closes the document and drops the WAV. Dropping the WAV closes its HistoryFile without
// rewriting the header.
IoStatus finish_capture_files(HistoryFile& document, std::optional<CaptureWav>& slot) {
  IoStatus r = document.is_open() ? document.sync() : IoStatus{};
  IoStatus closed = document.close();
  if (r && !closed) r = closed;
  // An unsealed WAV is closed as it stands; start-up recovery repairs it.
  slot.reset();
  return r;
}

// Reads the header from the current position, which is the start for a freshly opened file. The
// size is checked before and after that read, and any change is rejected. Only the exact header
// that wav_header writes passes, with an even data length within the sample limit and a file size
// of header plus data, so extra or missing bytes fail. Answers the file size.
IoResult<uint64_t> check_sealed_wav(HistoryFile& file) {
  auto st = file.stat();
  if (!st) return std::unexpected(st.error());
  if (st->size < kWavHeaderBytes || st->size > kMaxSealedWavBytes)
    return fail(IoErrorKind::InvalidData, "the WAV length is invalid");
  auto head = file.read_exact(kWavHeaderBytes);
  if (!head) return std::unexpected(head.error());
  auto again = file.stat();
  if (!again) return std::unexpected(again.error());
  if (again->size != st->size) return fail(IoErrorKind::InvalidData, "the WAV changed while opening");
  const auto* h = reinterpret_cast<const uint8_t*>(head->data());
  const uint32_t data = get_u32(h + 40);
  const bool sealed = std::memcmp(h, "RIFF", 4) == 0 && uint64_t(get_u32(h + 4)) == uint64_t(data) + 36 &&
                      std::memcmp(h + 8, "WAVE", 4) == 0 && std::memcmp(h + 12, "fmt ", 4) == 0 &&
                      get_u32(h + 16) == 16 && get_u16(h + 20) == 1 && get_u16(h + 22) == 1 &&
                      get_u32(h + 24) == 16000 && get_u32(h + 28) == 32000 && get_u16(h + 32) == 2 &&
                      get_u16(h + 34) == 16 && std::memcmp(h + 36, "data", 4) == 0 && data % 2 == 0 &&
                      data <= 2 * kCaptureSampleLimit && st->size == uint64_t(data) + kWavHeaderBytes;
  if (!sealed) return fail(IoErrorKind::InvalidData, "the WAV is not sealed V1 PCM");
  return st->size;
}

// Only a sealed WAV is answered; its file is left positioned just after the header.
IoResult<OpenWav> open_capture_wav(const fs::path& path) {
  auto file = open_history_file(path);
  if (!file) return std::unexpected(file.error());
  auto size = check_sealed_wav(*file);
  if (!size) return std::unexpected(size.error());
  return OpenWav{std::move(*file), *size};
}

}  // namespace tov::voice
