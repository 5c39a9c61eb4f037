#include "transcribe/pocketsphinx_models.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/end_process.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "base/unique_fd.h"

namespace fs = std::filesystem;

namespace tov::transcribe::pocketsphinx {

struct Archive;

struct Decoder {
  ps_decoder_t* ps = nullptr;
  std::vector<mfcc_t> cmn_start;  // the cepstral mean as the model gave it
  std::shared_ptr<Archive> archive;
};

namespace {

using Identity = FileIdentity;

// A folder of ours, locked for as long as this process may use it.
struct Unpacked {
  fs::path folder;
  UniqueFd lock;
  std::string sha256;
};

}  // namespace

struct Archive {
  Unpacked unpacked;
  std::vector<Decoder*> idle;
  size_t lent = 0;
  bool proven = false;  // a decoder was built from the folder
  bool retired = false;  // freed once its last decoder comes back
};

namespace {

struct Cache {
  std::mutex mu;
  std::map<Identity, std::shared_ptr<Archive>> by_identity;
  std::vector<std::shared_ptr<Archive>> archives;
  uint64_t built = 0;
  bool closed = false;
};

// Never destroyed: decoders may come back from other threads while the process ends.
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

void remove_folder(const fs::path& folder) {
  std::error_code ec;
  if (!folder.empty()) fs::remove_all(folder, ec);
}

// Whether the folder's name still leads to the folder we made and locked. A
// cleaner of the temporary folder may have removed it, and the name may since
// have been taken by another folder.
bool still_there(const Unpacked& u) {
  struct stat named, locked;
  return u.lock && ::lstat(u.folder.c_str(), &named) == 0 && ::fstat(u.lock.get(), &locked) == 0 &&
         named.st_dev == locked.st_dev && named.st_ino == locked.st_ino;
}

// Removes our folder, and nothing that has taken its name.
void remove_unpacked(const Unpacked& u) {
  if (still_there(u)) remove_folder(u.folder);
}

void free_decoder(Decoder* d) {
  if (!d) return;
  ps_free(d->ps);
  delete d;
}

// What a change of the cache leaves to do once its lock is let go.
struct Leftovers {
  std::vector<Decoder*> decoders;
  std::vector<Unpacked> folders;
  ~Leftovers() {
    for (auto* d : decoders) free_decoder(d);
    for (auto& u : folders) remove_unpacked(u);
  }
};

// Under the lock: forgets an archive; its folder goes when no decoder of it is lent.
void retire(Cache& c, const std::shared_ptr<Archive>& a, Leftovers& out) {
  std::erase_if(c.by_identity, [&](const auto& kv) { return kv.second == a; });
  a->retired = true;
  out.decoders.insert(out.decoders.end(), a->idle.begin(), a->idle.end());
  a->idle.clear();
  if (a->lent == 0) {
    out.folders.push_back(std::move(a->unpacked));
    std::erase(c.archives, a);
  }
}

// Under the lock: `a` is the archive loads now ask for; the others go.
void make_current(Cache& c, const std::shared_ptr<Archive>& a, Leftovers& out) {
  auto others = c.archives;
  for (auto& o : others)
    if (o != a && !o->retired) retire(c, o, out);
}

std::string temporary_root() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// Removes the folders of processes that ended without removing theirs: a folder
// whose lock nobody holds. Only plain folders of this user are touched.
void sweep_abandoned(const std::string& root) {
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return;
  const size_t prefix = std::strlen(kFolderPrefix);
  std::vector<fs::path> abandoned;
  while (dirent* e = ::readdir(dir)) {
    if (std::strncmp(e->d_name, kFolderPrefix, prefix) != 0) continue;
    fs::path p = fs::path(root) / e->d_name;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Held while removing, so a process that has just made this folder cannot take it.
    remove_folder(p);
  }
  ::closedir(dir);
}

// A new folder of ours, locked; nothing when none can be made.
std::optional<Unpacked> make_folder() {
  const std::string root = temporary_root();
  sweep_abandoned(root);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string templ = root + "/" + kFolderPrefix + "XXXXXX";
    if (!::mkdtemp(templ.data())) return std::nullopt;
    UniqueFd fd(::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    // Another process's sweep may have taken it between mkdtemp and the lock.
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &st) == 0 && st.st_nlink > 0)
      return Unpacked{templ, std::move(fd), {}};
  }
  return std::nullopt;
}

// Reads a ustar archive from `fd` into `dest`, hashing every byte of the file;
// false on anything that is not a plain, relative archive of files and folders.
bool unpack_ustar(int fd, const fs::path& dest, voice::Sha256& hash) {
  auto read_exact = [&](char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd, buf + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    voice::update_sha256(hash, std::string_view(buf, n));
    return true;
  };
  std::vector<char> data;
  for (;;) {
    char h[512];
    if (!read_exact(h, sizeof h)) return false;
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) break;
    if (std::memcmp(h + 257, "ustar", 5) != 0) return false;
    std::string name(h, strnlen(h, 100));
    std::string prefix(h + 345, strnlen(h + 345, 155));
    if (!prefix.empty()) name = prefix + "/" + name;
    uint64_t size = 0;
    bool digits = false;
    for (int i = 124; i < 136 && h[i] != 0 && h[i] != ' '; ++i) {
      if (h[i] < '0' || h[i] > '7') {
        digits = false;
        break;
      }
      size = size * 8 + static_cast<uint64_t>(h[i] - '0');
      digits = true;
    }
    if (!digits || size > (1ull << 31)) return false;
    fs::path rel(name);
    if (name.empty() || rel.is_absolute() ||
        std::any_of(rel.begin(), rel.end(), [](const fs::path& p) { return p == ".."; }))
      return false;
    char type = h[156];
    fs::path target = dest / rel;
    std::error_code ec;
    if (type == '5') {
      fs::create_directories(target, ec);
      if (ec) return false;
      continue;
    }
    if (type != '0' && type != '\0') return false;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return false;
    data.resize(static_cast<size_t>((size + 511) / 512 * 512));
    if (!read_exact(data.data(), data.size())) return false;
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return false;
    size_t done = 0;
    while (done < size) {
      ssize_t w = ::write(out.get(), data.data() + done, static_cast<size_t>(size) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
  }
  // The end of the archive belongs to the file's digest too.
  char rest[65536];
  for (;;) {
    ssize_t r = ::read(fd, rest, sizeof rest);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    voice::update_sha256(hash, std::string_view(rest, static_cast<size_t>(r)));
  }
}

// The archive's folder with its digest, or why it cannot be had.
std::expected<Unpacked, transcribe_status> unpack(int fd, const Identity& before) {
  auto made = make_folder();
  if (!made) return std::unexpected(TRANSCRIBE_ERR_BACKEND);
  voice::Sha256 hash = voice::new_sha256();
  struct stat st;
  bool ok = ::lseek(fd, 0, SEEK_SET) == 0 && unpack_ustar(fd, made->folder, hash) && ::fstat(fd, &st) == 0 &&
            file_identity_of(st) == before;  // a file rewritten while we read it is no model
  if (!ok) {
    remove_folder(made->folder);
    return std::unexpected(TRANSCRIBE_ERR_MODEL_FILE_INVALID);
  }
  made->sha256 = voice::finish_sha256_hex(std::move(hash));
  return std::move(*made);
}

void quiet_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Logging goes nowhere, once for the process: a "-logfn" per decoder
    // would reopen the library's one log file under a decoder being built.
    err_set_logfp(nullptr);
    std::atexit(remove_unpacked_folders);
    on_end_process(remove_unpacked_folders);
  });
}

Decoder* build_decoder(const std::shared_ptr<Archive>& a) {
  fs::path root = a->unpacked.folder / "en-us";
  fs::path hmm = root / "en-us", lm = root / "en-us.lm.bin", dict = root / "cmudict-en-us.dict";
  std::error_code ec;
  if (!fs::is_directory(hmm, ec) || !fs::is_regular_file(lm, ec) || !fs::is_regular_file(dict, ec)) return nullptr;
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                 dict.c_str(), nullptr);
  if (!config) return nullptr;
  ps_decoder_t* ps = ps_init(config);
  cmd_ln_free_r(config);  // the decoder keeps its own reference
  if (!ps) return nullptr;
  auto* d = new Decoder;
  d->ps = ps;
  if (feat_t* feat = ps_get_feat(ps); feat && feat->cmn_struct)
    d->cmn_start.assign(feat->cmn_struct->cmn_mean, feat->cmn_struct->cmn_mean + feat->cmn_struct->veclen);
  d->archive = a;
  return d;
}

}  // namespace

transcribe_status take_decoder(const char* path, Decoder** out) {
  *out = nullptr;
  quiet_library();
  // Non-blocking, so a FIFO in the model's place cannot hold the load.
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return errno == ENOENT || errno == ENOTDIR ? TRANSCRIBE_ERR_MODEL_FILE_NOT_FOUND
                                                      : TRANSCRIBE_ERR_MODEL_FILE_INVALID;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return TRANSCRIBE_ERR_MODEL_FILE_NOT_FOUND;
  if (!S_ISREG(st.st_mode)) return TRANSCRIBE_ERR_MODEL_FILE_INVALID;
  const Identity id = file_identity_of(st);
  Cache& c = cache();

  // A folder that went missing under a proven archive (a cleaner of the
  // temporary folder) is unpacked once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<Archive> a;
    {
      Leftovers later;
      std::lock_guard lock(c.mu);
      if (c.closed) return TRANSCRIBE_ERR_BACKEND;
      if (auto it = c.by_identity.find(id); it != c.by_identity.end()) {
        a = it->second;
        make_current(c, a, later);
        ++a->lent;
        if (!a->idle.empty()) {
          *out = a->idle.back();
          a->idle.pop_back();
          return TRANSCRIBE_OK;
        }
      }
    }
    if (!a) {
      auto unpacked = unpack(fd.get(), id);
      if (!unpacked) return unpacked.error();
      Leftovers later;
      std::lock_guard lock(c.mu);
      if (c.closed) {
        later.folders.push_back(std::move(*unpacked));
        return TRANSCRIBE_ERR_BACKEND;
      }
      // A retired archive stays only until its lent decoders come back, and its
      // folder may be gone: it is never taken again. Nor is a folder that went.
      auto same = std::find_if(c.archives.begin(), c.archives.end(), [&](const auto& o) {
        return !o->retired && o->unpacked.sha256 == unpacked->sha256 && still_there(o->unpacked);
      });
      if (same != c.archives.end()) {
        // The same bytes under another name or a new inode: its decoders serve.
        a = *same;
        later.folders.push_back(std::move(*unpacked));
      } else {
        a = std::make_shared<Archive>();
        a->unpacked = std::move(*unpacked);
        c.archives.push_back(a);
      }
      c.by_identity[id] = a;
      make_current(c, a, later);
      ++a->lent;
      if (!a->idle.empty()) {
        *out = a->idle.back();
        a->idle.pop_back();
        return TRANSCRIBE_OK;
      }
    }

    Decoder* d = build_decoder(a);
    Leftovers later;
    std::lock_guard lock(c.mu);
    if (d) {
      ++c.built;
      a->proven = true;
      *out = d;
      return TRANSCRIBE_OK;
    }
    --a->lent;
    bool proven = a->proven;
    if (!a->retired) retire(c, a, later);
    else if (a->lent == 0 && a->idle.empty()) {
      later.folders.push_back(std::move(a->unpacked));
      std::erase(c.archives, a);
    }
    if (!proven) return TRANSCRIBE_ERR_MODEL_FILE_INVALID;
  }
  return TRANSCRIBE_ERR_MODEL_FILE_INVALID;
}

void return_decoder(Decoder* d) {
  if (!d) return;
  Cache& c = cache();
  Leftovers later;
  std::lock_guard lock(c.mu);
  auto a = d->archive;
  --a->lent;
  if (c.closed) return;  // the process is ending; its memory goes with it
  if (!a->retired && a->idle.size() < kIdleDecoders) {
    a->idle.push_back(d);
    return;
  }
  later.decoders.push_back(d);
  if (a->retired && a->lent == 0 && a->idle.empty()) {
    later.folders.push_back(std::move(a->unpacked));
    std::erase(c.archives, a);
  }
}

ps_decoder_s* decoder_handle(Decoder& d) { return d.ps; }

bool start_fresh_utterance(Decoder& d) {
  // Forgets the noise estimate of the last stream.
  ps_start_stream(d.ps);
  // The live cepstral mean adapts at the end of every utterance; start from the model's.
  if (feat_t* feat = ps_get_feat(d.ps); feat && feat->cmn_struct &&
                                       d.cmn_start.size() == static_cast<size_t>(feat->cmn_struct->veclen)) {
    cmn_t* cmn = feat->cmn_struct;
    std::copy(d.cmn_start.begin(), d.cmn_start.end(), cmn->cmn_mean);
    std::fill(cmn->sum, cmn->sum + cmn->veclen, mfcc_t{});
    cmn->nframe = 0;
  }
  return ps_start_utt(d.ps) >= 0;
}

CacheView cache_view() {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  CacheView v;
  v.archives = c.archives.size();
  v.built = c.built;
  for (const auto& a : c.archives) {
    v.idle += a->idle.size();
    v.lent += a->lent;
    v.folders.push_back(a->unpacked.folder);
  }
  return v;
}

void remove_unpacked_folders() {
  Cache& c = cache();
  std::vector<Unpacked> folders;
  {
    std::lock_guard lock(c.mu);
    c.closed = true;
    for (auto& a : c.archives) folders.push_back(std::move(a->unpacked));
    c.archives.clear();
    c.by_identity.clear();
  }
  for (auto& u : folders) remove_unpacked(u);
}

}  // namespace tov::transcribe::pocketsphinx
