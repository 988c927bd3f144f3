/*
 * Carries out whole-file work through the FileSystem passed in and hands errors back as Results.
 * replace_file is the durable path: it creates a temporary file, sends the bytes through
 * write_all, flushes them and only then renames. read_file_bounded sizes its buffer from fstat and
 * turns to read_up_to for streams and for files that outgrow that size. create_dirs climbs to the
 * nearest existing folder and creates downwards from there. No state is kept between calls.
 */
#include "platform/files.h"

#include <algorithm>
#include <cerrno>

#include "platform/os_error.h"

namespace tovik::platform {

Result<void> write_all(FileSystem& files, int fd, std::string_view data) {
  // A write may take only part of the data: of 10 bytes it may accept 6, and the next turn then
  // offers the remaining 4.
  while (!data.empty()) {
    auto n = files.write(fd, data.data(), data.size());
    if (!n) return n.error();
    if (*n == 0) return make_error("failed to write whole buffer");
    data.remove_prefix(*n);
  }
  return {};
}

Result<std::string> read_up_to(FileSystem& files, int fd, size_t limit) {
  std::string out;
  size_t chunk = 64 * 1024;
  while (out.size() < limit) {
    // The last chunk is cut to what the limit leaves: with a limit of 100 KiB, full reads ask for
    // 64 KiB and then 36 KiB.
    size_t want = std::min(chunk, limit - out.size());
    size_t old = out.size();
    out.resize(old + want);
    auto n = files.read(fd, out.data() + old, want);
    if (!n) return n.error();
    out.resize(old + *n);
    if (*n == 0) break;
    if (chunk < (1u << 20)) chunk *= 2;
  }
  return out;
}

Result<bool> create_dirs(FileSystem& files, const fs::path& path, mode_t mode) {
  if (path.empty()) return false;
  auto st = files.stat(path);
  if (st) {
    if (!S_ISDIR(st->st_mode)) return os_error(ENOTDIR);
    return false;
  }
  if (st.error().os_error != ENOENT) return st.error();
  fs::path parent = path.parent_path();
  // The parent comes first because mkdir creates one level only; the root is its own parent, which
  // ends the recursion.
  if (!parent.empty() && parent != path) {
    auto up = create_dirs(files, parent, mode);
    if (!up) return up.error();
  }
  auto made = files.mkdir(path, mode);
  if (!made) {
    if (made.error().os_error == EEXIST) return false;  // raced with another creator
    return made.error();
  }
  (void)files.fsync_dir(parent.empty() ? fs::path(".") : parent);  // best effort
  return true;
}

Result<std::optional<std::string>> read_file_bounded(FileSystem& files, const fs::path& path, size_t limit) {
  auto fd = files.open_read(path);
  if (!fd) return fd.error();
  auto st = files.fstat(fd->get());
  if (!st) return st.error();
  const bool regular = S_ISREG(st->st_mode);
  if (regular && static_cast<uint64_t>(st->st_size) > limit) return std::optional<std::string>{};
  // Sized from fstat, so the usual read is one allocation; a file that grows meanwhile is read
  // on, still never past the limit.
  std::string bytes;
  if (regular) {
    // The spare byte shows whether the file grew: for a size of 10, a read that ends at 10 met the
    // end, while an 11th byte sends the code on to read_up_to.
    bytes.resize(static_cast<size_t>(st->st_size) + 1);
    size_t got = 0;
    while (got < bytes.size()) {
      auto n = files.read(fd->get(), bytes.data() + got, bytes.size() - got);
      if (!n) return n.error();
      if (*n == 0) break;
      got += *n;
    }
    bytes.resize(got);
  }
  if (!regular || bytes.size() > static_cast<size_t>(st->st_size)) {
    // One byte beyond the limit is asked for, so the test below can tell a file that just fits
    // from one that is too long.
    auto rest = read_up_to(files, fd->get(), limit + 1 - bytes.size());
    if (!rest) return rest.error();
    bytes += *rest;
  }
  if (bytes.size() > limit) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(bytes));
}

Result<void> replace_file(FileSystem& files, const fs::path& temp, const fs::path& target,
                          std::string_view bytes, const ReplaceRules& rules, ReplaceStep* failed_step,
                          std::optional<struct stat>* stamped) {
  if (stamped) stamped->reset();
  auto fail = [&](ReplaceStep step, Error e) -> Result<void> {
    if (failed_step) *failed_step = step;
    return e;
  };
  auto fd = rules.truncate_leftover ? files.create_or_truncate(temp, rules.mode)
                                    : files.create_new(temp, rules.mode);
  if (!fd) return fail(ReplaceStep::create, fd.error());
  if (rules.exact_mode) (void)files.fchmod(fd->get(), rules.mode);
  if (auto w = write_all(files, fd->get(), bytes); !w) return fail(ReplaceStep::write, w.error());
  std::optional<timespec> stamp;
  if (stamped) {
    // A failed stamp does not stop the replace; it only leaves *stamped empty.
    if (auto t = files.stamp_mtime(fd->get()); t) stamp = *t;
  }
  // The bytes must be flushed before the rename, or a power loss could leave the target name on an
  // incomplete file.
  if (auto s = files.fsync(fd->get()); !s) return fail(ReplaceStep::sync, s.error());
  auto r = rules.replace_existing ? files.rename(temp, target) : files.rename_no_replace(temp, target);
  if (!r) {
    if (rules.remove_temp_after_failed_rename) (void)files.remove(temp);
    return fail(ReplaceStep::rename, r.error());
  }
  if (stamp) {
    // The descriptor still names the renamed file, whatever has happened to the name since.
    if (auto st = files.fstat(fd->get());
        st && st->st_mtim.tv_sec == stamp->tv_sec && st->st_mtim.tv_nsec == stamp->tv_nsec)
      *stamped = *st;
  }
  fd->reset();
  // Without this a power loss can undo the rename after the caller was told the write is done.
  (void)files.fsync_dir(target.parent_path());
  return {};
}

}  // namespace tovik::platform
