/*
 * In-memory and fault-injecting implementations of the HistoryFs seam, for tests that need power
 * loss, errors or races without touching a real disk. MemHistoryFs stores nodes in a map keyed by
 * inode number. It resolves paths from inode 1 by walking entry maps and following symlinks, and
 * hands out integer descriptors that each hold a node pointer and a byte position. Each node keeps
 * a live copy and a flushed copy of its bytes or entries; sync copies the live one over.
 * FaultHistoryFs forwards each call to another seam after enter counts it, applying a crash point,
 * scheduled errors and the before hook in that order.
 */
#pragma once
// Test file systems under the history seam:
// - MemHistoryFs keeps, beside every file's bytes and every folder's entries,
//   what was last flushed; `after_power_loss` keeps only that.
// - FaultHistoryFs wraps another seam and injects errors, a crash point (every
//   call from the N-th on fails and does nothing), and hooks for races.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "voice/history/history_fs.h"

namespace tov::voice::testing {

// Paths are taken from the root whether or not they start with a slash, since resolve and open use
// relative_path: "a/b" and "/a/b" name the same node.
class MemHistoryFs final : public HistoryFs {
 public:
  // Inode 1 is the root that resolve and open start from; next_ino_ starts at 2, so no created
  // node takes it. The root's durable_entries start empty, so a tree that was never synced comes
  // back from after_power_loss as a bare root.
  MemHistoryFs() {
    auto root = std::make_shared<Node>();
    root->dir = true;
    root->ino = 1;
    nodes_[1] = root;
  }

  // ---- test helpers ----
  void put_file(const fs::path& path, std::string_view data, bool durable = true) {
    // Goes through the seam's own open, write and sync, so a file made here behaves like one the
    // code under test wrote. The parent folder must already exist, for example from make_dirs.
    // With durable false, both the bytes and the new name are lost by after_power_loss.
    auto fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    (void)write(*fd, data.data(), data.size());
    if (durable) {
      (void)sync(*fd);
      (void)sync_parents(path);
    }
    (void)close(*fd);
  }
  // Creates each prefix in turn and flushes the folder that holds it, so the whole chain survives
  // after_power_loss; EEXIST for folders already present is ignored. For "/a/b" it makes /a and
  // syncs /, then makes /a/b and syncs /a.
  void make_dirs(const fs::path& path) {
    fs::path at = "/";
    for (const auto& part : path.relative_path()) {
      at /= part;
      (void)mkdir(at, 0777);
      (void)sync_parents(at);
    }
  }
  // Flushes the entry list of the folder holding path, which is what makes a new or renamed name
  // durable; a failed open of that folder is returned without syncing.
  IoStatus sync_parents(const fs::path& path) {
    auto dir = open(path.parent_path(), O_RDONLY, 0);
    if (!dir) return std::unexpected(dir.error());
    auto r = sync(*dir);
    (void)close(*dir);
    return r;
  }
  // Reads live bytes straight from the node, following a final symlink, without opening a
  // descriptor, so open_descriptors is unchanged; folders and missing paths give nullopt.
  std::optional<std::string> contents(const fs::path& path) {
    auto node = resolve(path, true);
    if (!node || (*node)->dir) return std::nullopt;
    return (*node)->data;
  }
  // Names come out in the entry map's sorted order; any list_dir error yields an empty vector, so
  // a missing folder and an empty one look alike.
  std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    auto list = list_dir(dir);
    if (list)
      for (auto& e : *list) out.push_back(e.name);
    return out;
  }
  // The link is added to the parent's live entries only, replacing any entry of that name, so it
  // is lost by after_power_loss unless the parent is synced later. The parent must exist.
  void make_symlink(const fs::path& path, const fs::path& target) {
    auto parent = resolve(path.parent_path(), true);
    auto node = std::make_shared<Node>();
    node->ino = next_ino_++;
    node->symlink = true;
    node->target = target;
    nodes_[node->ino] = node;
    (*parent)->entries[path.filename().string()] = node->ino;
  }
  // Only what was flushed: file bytes at their last flush and folder entries
  // at their folder's last flush, reached from the root.
  std::unique_ptr<MemHistoryFs> after_power_loss() const {
    auto out = std::make_unique<MemHistoryFs>();
    // Drops the root the constructor made; the root is copied from this tree like every other
    // reachable node.
    out->nodes_.clear();
    out->next_ino_ = next_ino_;
    // Depth-first walk from the root over flushed entries only, so nodes reachable only through
    // unflushed names are dropped. Each node is copied with its live bytes and entries replaced by
    // the flushed ones. The contains check keeps a file hard-linked under two names as one shared
    // node. next_ino_ is carried over, so new inodes never reuse old numbers. Open descriptors are
    // not carried over.
    std::vector<uint64_t> todo = {1};
    while (!todo.empty()) {
      uint64_t ino = todo.back();
      todo.pop_back();
      if (out->nodes_.contains(ino)) continue;
      const Node& old = *nodes_.at(ino);
      auto copy = std::make_shared<Node>(old);
      copy->data = old.durable_data;
      copy->entries = old.durable_entries;
      out->nodes_[ino] = copy;
      for (const auto& [name, child] : old.durable_entries) todo.push_back(child);
    }
    return out;
  }
  size_t open_descriptors() const { return fds_.size(); }

  // ---- the seam ----
  IoResult<int> open(const fs::path& path, int flags, mode_t mode) override {
    // The root has no entry in any parent, so a path such as "/" skips the name lookup and flags
    // are ignored; this is what lets sync_parents flush the top folder.
    if (path.relative_path().empty()) {  // the root folder
      int fd = next_fd_++;
      fds_[fd] = Fd{nodes_.at(1), 0, false};
      return fd;
    }
    // Symlinks in the parent path are followed; only the last component is looked up here, so
    // O_EXCL and O_NOFOLLOW apply to it alone.
    auto parent = resolve(path.parent_path(), true);
    if (!parent) return err(parent.error());
    if (!(*parent)->dir) return err(ENOTDIR);
    const std::string name = path.filename().string();
    auto it = (*parent)->entries.find(name);
    std::shared_ptr<Node> node;
    // A new node goes only into the parent's live entries; its name becomes durable after the
    // parent is synced.
    if (it == (*parent)->entries.end()) {
      if (!(flags & O_CREAT)) return err(ENOENT);
      node = std::make_shared<Node>();
      node->ino = next_ino_++;
      node->mode = mode;
      nodes_[node->ino] = node;
      (*parent)->entries[name] = node->ino;
    } else {
      if ((flags & O_CREAT) && (flags & O_EXCL)) return err(EEXIST);
      node = nodes_.at(it->second);
      // A final symlink is resolved through resolve, which follows further links within its depth
      // limit; with O_NOFOLLOW the result is ELOOP, as open(2) gives.
      if (node->symlink) {
        if (flags & O_NOFOLLOW) return err(ELOOP);
        auto target = resolve(node->target, true);
        if (!target) return err(target.error());
        node = *target;
      }
      const int access = flags & O_ACCMODE;
      if (node->dir && access != O_RDONLY) return err(EISDIR);
      // Truncation needs write access, so O_RDONLY with O_TRUNC leaves the bytes alone. Every new
      // descriptor starts at position 0.
      if ((flags & O_TRUNC) && access != O_RDONLY) node->data.clear();
    }
    int fd = next_fd_++;
    // The descriptor holds the node, not the path, so a later rename or unlink does not affect
    // reads and writes through it.
    fds_[fd] = Fd{node, 0, (flags & O_APPEND) != 0};
    return fd;
  }
  IoStatus close(int fd) override {
    // Erasing drops the descriptor's node reference; closing the same number a second time gives
    // EBADF.
    if (!fds_.erase(fd)) return err(EBADF);
    return {};
  }
  IoResult<size_t> read(int fd, void* buf, size_t n) override {
    auto f = fds_.find(fd);
    if (f == fds_.end()) return err(EBADF);
    if (f->second.node->dir) return err(EISDIR);
    const std::string& data = f->second.node->data;
    // At or past the end, the read returns 0 bytes, meaning end of file. With 5 bytes, pos 3 and n
    // 10, it copies 2 bytes and leaves pos at 5.
    if (f->second.pos >= data.size()) return size_t{0};
    size_t take = std::min(n, data.size() - f->second.pos);
    std::memcpy(buf, data.data() + f->second.pos, take);
    f->second.pos += take;
    return take;
  }
  IoResult<size_t> write(int fd, const void* buf, size_t n) override {
    auto f = fds_.find(fd);
    if (f == fds_.end()) return err(EBADF);
    std::string& data = f->second.node->data;
    // In append mode each write first moves to the end. Writing past the end zero-fills the gap:
    // with 4 bytes, pos 10 and n 2, the data grows to 12 bytes with six zeros before the new two.
    if (f->second.append) f->second.pos = data.size();
    if (data.size() < f->second.pos + n) data.resize(f->second.pos + n, '\0');
    std::memcpy(data.data() + f->second.pos, buf, n);
    f->second.pos += n;
    return n;
  }
  IoResult<uint64_t> seek(int fd, int64_t offset, int whence) override {
    auto f = fds_.find(fd);
    if (f == fds_.end()) return err(EBADF);
    // Any whence other than SEEK_SET or SEEK_CUR counts as SEEK_END. Moving past the end is
    // allowed and only changes pos; a later write zero-fills the gap.
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(f->second.pos) : int64_t(f->second.node->data.size());
    if (base + offset < 0) return err(EINVAL);
    f->second.pos = static_cast<size_t>(base + offset);
    return f->second.pos;
  }
  IoStatus truncate(int fd, uint64_t length) override {
    auto f = fds_.find(fd);
    if (f == fds_.end()) return err(EBADF);
    // Only the live bytes change; positions are not clamped, so reading past a shrunk end returns
    // 0.
    f->second.node->data.resize(length, '\0');
    return {};
  }
  // Copies live state to the flushed copy: entries for a folder, bytes for a file. A new or
  // renamed name needs its folder synced, not the file itself.
  IoStatus sync(int fd) override {
    auto f = fds_.find(fd);
    if (f == fds_.end()) return err(EBADF);
    Node& n = *f->second.node;
    if (n.dir) n.durable_entries = n.entries;
    else n.durable_data = n.data;
    return {};
  }
  // Behaves as a full sync, so what survives after_power_loss is the same for both.
  IoStatus sync_data(int fd) override { return sync(fd); }
  IoResult<FileStat> fstat(int fd) override {
    auto f = fds_.find(fd);
    if (f == fds_.end()) return err(EBADF);
    return stat_of(*f->second.node);
  }
  // lstat reports a final symlink itself, while stat follows it to its target.
  IoResult<FileStat> lstat(const fs::path& path) override {
    auto node = resolve(path, false);
    if (!node) return err(node.error());
    return stat_of(**node);
  }
  IoResult<FileStat> stat(const fs::path& path) override {
    auto node = resolve(path, true);
    if (!node) return err(node.error());
    return stat_of(**node);
  }
  // The new folder exists only in the parent's live entries until the parent is synced; any
  // existing name, of any kind, gives EEXIST.
  IoStatus mkdir(const fs::path& path, mode_t mode) override {
    auto parent = resolve(path.parent_path(), true);
    if (!parent) return err(parent.error());
    const std::string name = path.filename().string();
    if ((*parent)->entries.contains(name)) return err(EEXIST);
    auto node = std::make_shared<Node>();
    node->ino = next_ino_++;
    node->dir = true;
    node->mode = mode;
    nodes_[node->ino] = node;
    (*parent)->entries[name] = node->ino;
    return {};
  }
  // Moves the entry and replaces any entry already under the new name. Both folders change only
  // live, so each needs a sync for the rename to survive after_power_loss. A parent that fails to
  // resolve is reported as ENOENT.
  IoStatus rename(const fs::path& from, const fs::path& to) override {
    auto fp = resolve(from.parent_path(), true);
    auto tp = resolve(to.parent_path(), true);
    if (!fp || !tp) return err(ENOENT);
    auto it = (*fp)->entries.find(from.filename().string());
    if (it == (*fp)->entries.end()) return err(ENOENT);
    uint64_t ino = it->second;
    (*fp)->entries.erase(it);
    (*tp)->entries[to.filename().string()] = ino;
    return {};
  }
  // Adds a second name for the same inode, so both names reach one Node and writes through either
  // show through the other. A symlink source is linked itself, not its target.
  IoStatus link(const fs::path& from, const fs::path& to) override {
    auto src = resolve(from, false);
    if (!src) return err(src.error());
    if ((*src)->dir) return err(EPERM);
    auto tp = resolve(to.parent_path(), true);
    if (!tp) return err(tp.error());
    const std::string name = to.filename().string();
    if ((*tp)->entries.contains(name)) return err(EEXIST);
    (*tp)->entries[name] = (*src)->ino;
    return {};
  }
  // Removes only the name; the node stays in nodes_, so descriptors already open on it keep
  // working.
  IoStatus unlink(const fs::path& path) override {
    auto parent = resolve(path.parent_path(), true);
    if (!parent) return err(parent.error());
    auto it = (*parent)->entries.find(path.filename().string());
    if (it == (*parent)->entries.end()) return err(ENOENT);
    if (nodes_.at(it->second)->dir) return err(EISDIR);
    (*parent)->entries.erase(it);
    return {};
  }
  // Lists live entries in name order; each type comes from the node kind, with folder checked
  // before symlink.
  IoResult<std::vector<DirEntry>> list_dir(const fs::path& path) override {
    auto node = resolve(path, true);
    if (!node) return err(node.error());
    if (!(*node)->dir) return err(ENOTDIR);
    std::vector<DirEntry> out;
    for (const auto& [name, ino] : (*node)->entries) {
      const Node& n = *nodes_.at(ino);
      out.push_back(DirEntry{name, n.dir ? EntryType::Directory : n.symlink ? EntryType::Symlink : EntryType::Regular});
    }
    return out;
  }

 private:
  // A file, folder or symlink, stored in nodes_ under ino. Files use data, folders use entries
  // (name to inode) and symlinks use target. The durable_ fields hold what the last sync saw.
  struct Node {
    uint64_t ino = 0;
    bool dir = false;
    bool symlink = false;
    mode_t mode = 0;
    std::string data, durable_data;
    std::map<std::string, uint64_t> entries, durable_entries;
    fs::path target;
  };
  // An open descriptor: the node it reaches, the byte offset for read and write, and whether each
  // write first moves to the end.
  struct Fd {
    std::shared_ptr<Node> node;
    size_t pos = 0;
    bool append = false;
  };

  static std::unexpected<IoError> err(int e) { return std::unexpected(IoError::from_errno(e)); }
  static std::unexpected<IoError> err(const IoError& e) { return std::unexpected(e); }

  // The device number is 1 for every node. Size is the data length for files and symlinks and 0
  // for folders. Type bits come from the node kind and are combined with the permission bits of
  // the stored mode.
  FileStat stat_of(const Node& n) const {
    mode_t type = n.dir ? S_IFDIR : n.symlink ? S_IFLNK : S_IFREG;
    return FileStat{1, n.ino, static_cast<mode_t>(type | (n.mode & 07777)), n.dir ? 0 : n.data.size()};
  }

  // Walks the path's parts from the root. A symlink before the last part is always followed; the
  // last one is followed only when follow_last is set. Each followed link is resolved from the
  // root with depth + 1, so a chain or loop nested more than 8 deep gives ELOOP. An empty path or
  // "/" yields the root.
  IoResult<std::shared_ptr<Node>> resolve(const fs::path& path, bool follow_last, int depth = 0) {
    if (depth > 8) return err(ELOOP);
    std::shared_ptr<Node> at = nodes_.at(1);
    std::vector<fs::path> parts;
    for (const auto& p : path.relative_path()) parts.push_back(p);
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!at->dir) return err(ENOTDIR);
      auto it = at->entries.find(parts[i].string());
      if (it == at->entries.end()) return err(ENOENT);
      at = nodes_.at(it->second);
      if (at->symlink && (i + 1 < parts.size() || follow_last)) {
        auto target = resolve(at->target, true, depth + 1);
        if (!target) return target;
        at = *target;
      }
    }
    return at;
  }

  // Every node ever created, by inode; unlink and rename never remove nodes from here.
  std::map<uint64_t, std::shared_ptr<Node>> nodes_;
  std::map<int, Fd> fds_;
  uint64_t next_ino_ = 2;
  // Descriptor numbers start at 3 and are never reused, even after close.
  int next_fd_ = 3;
};

// Call kinds, used as keys for per-kind counters and scheduled failures.
enum class FsCall { Open, Close, Read, Write, Seek, Truncate, Sync, SyncData, Fstat, Lstat, Stat, Mkdir, Rename,
                    Link, Unlink, ListDir, Lock };

// Holds a reference to the inner seam, which must outlive this object.
class FaultHistoryFs final : public HistoryFs {
 public:
  explicit FaultHistoryFs(HistoryFs& inner) : inner_(inner) {}

  // Every call from the n-th (counting from 0) on fails with EIO and does nothing.
  void crash_at(uint64_t n) { crash_at_ = n; }
  bool crashed() const { return crashed_; }
  // Counts every call, including those refused by a crash or a scheduled failure.
  uint64_t calls() const { return calls_; }
  // The n-th call (from 0, counted from now) of `call` fails with `error` once.
  void fail(FsCall call, uint64_t n, int error) { failures_.push_back(Failure{call, per_call_[call] + n, error}); }
  // The n-th write (from 0, counted from now) takes at most `bytes` bytes.
  void short_write(uint64_t n, size_t bytes) { short_write_ = {per_call_[FsCall::Write] + n, bytes}; }
  // Runs before every call (races).
  std::function<void(FsCall, const fs::path&)> before;
  // How many injected failures were answered.
  int fired = 0;
  // Paths of every file created with O_CREAT.
  std::vector<fs::path> created;

  // Records the path whenever an open with O_CREAT succeeds, even if the file already existed.
  IoResult<int> open(const fs::path& p, int flags, mode_t mode) override {
    if (auto e = enter(FsCall::Open, p)) return *e;
    auto r = inner_.open(p, flags, mode);
    if (r && (flags & O_CREAT)) created.push_back(p);
    return r;
  }
  // Unlike every other call, close still reaches the inner seam after a crash or an injected
  // failure.
  IoStatus close(int fd) override {
    if (auto e = enter(FsCall::Close, {})) {
      (void)inner_.close(fd);  // the descriptor is gone either way
      return *e;
    }
    return inner_.close(fd);
  }
  IoResult<size_t> read(int fd, void* b, size_t n) override {
    if (auto e = enter(FsCall::Read, {})) return *e;
    return inner_.read(fd, b, n);
  }
  IoResult<size_t> write(int fd, const void* b, size_t n) override {
    if (auto e = enter(FsCall::Write, {})) return *e;
    // enter has already advanced the Write count, so the chosen write is the one whose stored
    // index plus 1 equals the count now. For example, short_write(0, 3) after 4 writes stores 4;
    // the fifth write raises the count to 5 and is cut to 3 bytes. A write failed by enter never
    // gets here.
    if (short_write_ && short_write_->first + 1 == per_call_[FsCall::Write]) n = std::min(n, short_write_->second);
    return inner_.write(fd, b, n);
  }
  IoResult<uint64_t> seek(int fd, int64_t o, int w) override {
    if (auto e = enter(FsCall::Seek, {})) return *e;
    return inner_.seek(fd, o, w);
  }
  IoStatus truncate(int fd, uint64_t l) override {
    if (auto e = enter(FsCall::Truncate, {})) return *e;
    return inner_.truncate(fd, l);
  }
  IoStatus sync(int fd) override {
    if (auto e = enter(FsCall::Sync, {})) return *e;
    return inner_.sync(fd);
  }
  IoStatus sync_data(int fd) override {
    if (auto e = enter(FsCall::SyncData, {})) return *e;
    return inner_.sync_data(fd);
  }
  IoResult<FileStat> fstat(int fd) override {
    if (auto e = enter(FsCall::Fstat, {})) return *e;
    return inner_.fstat(fd);
  }
  IoResult<FileStat> lstat(const fs::path& p) override {
    if (auto e = enter(FsCall::Lstat, p)) return *e;
    return inner_.lstat(p);
  }
  IoResult<FileStat> stat(const fs::path& p) override {
    if (auto e = enter(FsCall::Stat, p)) return *e;
    return inner_.stat(p);
  }
  IoStatus mkdir(const fs::path& p, mode_t m) override {
    if (auto e = enter(FsCall::Mkdir, p)) return *e;
    return inner_.mkdir(p, m);
  }
  IoStatus rename(const fs::path& a, const fs::path& b) override {
    // Only the source path reaches enter and the before hook; the same holds for link.
    if (auto e = enter(FsCall::Rename, a)) return *e;
    return inner_.rename(a, b);
  }
  IoStatus link(const fs::path& a, const fs::path& b) override {
    if (auto e = enter(FsCall::Link, a)) return *e;
    return inner_.link(a, b);
  }
  IoStatus unlink(const fs::path& p) override {
    if (auto e = enter(FsCall::Unlink, p)) return *e;
    return inner_.unlink(p);
  }
  IoResult<std::vector<DirEntry>> list_dir(const fs::path& p) override {
    if (auto e = enter(FsCall::ListDir, p)) return *e;
    return inner_.list_dir(p);
  }
  IoResult<bool> try_lock(int fd) override {
    if (auto e = enter(FsCall::Lock, {})) return *e;
    return inner_.try_lock(fd);
  }

 private:
  // n is an absolute per-kind index, fixed when fail was called by adding the count so far.
  struct Failure {
    FsCall call;
    uint64_t n;
    int error;
  };

  // Each call takes the next global index, even after a crash. Once the index reaches crash_at_,
  // crashed_ stays set, and every later call fails with EIO without reaching the per-kind counters
  // or the inner seam. Otherwise the per-kind count advances and a failure scheduled for that
  // index fires. Failures stay in the list but match only their one index. The before hook runs
  // only for calls that will go through, just before the inner call.
  std::optional<std::unexpected<IoError>> enter(FsCall call, const fs::path& p) {
    const uint64_t index = calls_++;
    if (crashed_ || (crash_at_ && index >= *crash_at_)) {
      crashed_ = true;
      return std::unexpected(IoError::from_errno(EIO));
    }
    uint64_t& seen = per_call_[call];
    const uint64_t nth = seen++;
    for (const auto& f : failures_)
      if (f.call == call && f.n == nth) {
        ++fired;
        return std::unexpected(IoError::from_errno(f.error));
      }
    if (before) before(call, p);
    return std::nullopt;
  }

  HistoryFs& inner_;
  // The absolute write index and its byte cap; a new short_write replaces the previous one.
  std::optional<std::pair<uint64_t, size_t>> short_write_;
  std::optional<uint64_t> crash_at_;
  bool crashed_ = false;
  uint64_t calls_ = 0;
  // Per-kind counts of calls that passed the crash check, including those failed on purpose; fail
  // and short_write count from these.
  std::map<FsCall, uint64_t> per_call_;
  std::vector<Failure> failures_;
};

}  // namespace tov::voice::testing
