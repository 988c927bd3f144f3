#pragma once
// Whole-file jobs built on the file facility: writing all of a buffer, bounded reads, folder
// chains, and the one durable replace.
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace tovik::platform {

// Writes all of `data`; a write that makes no progress fails with "failed to write whole buffer".
Result<void> write_all(FileSystem& files, int fd, std::string_view data);
// Reads at most `limit` bytes from `fd` (to EOF or the limit).
Result<std::string> read_up_to(FileSystem& files, int fd, size_t limit);
// Creates every missing folder of `path` with `mode` (existing ones are left as they are), and
// fsyncs the parent of each folder it created. Returns whether it created any.
Result<bool> create_dirs(FileSystem& files, const fs::path& path, mode_t mode);

// The bytes of the file at `path`, or nullopt when it holds more than `limit` bytes. A regular
// file's size is tested before anything is read and sizes the one allocation; never more than
// `limit` + 1 bytes are read. A missing file fails with ENOENT; a folder with EISDIR.
Result<std::optional<std::string>> read_file_bounded(FileSystem& files, const fs::path& path, size_t limit);

// How one caller's durable replace treats its temporary sibling.
struct ReplaceRules {
  mode_t mode = 0600;
  // A left-over temporary file: true truncates it, false refuses the write (EEXIST) so that a
  // leftover is looked at before anything is replaced.
  bool truncate_leftover = true;
  // After a failed rename, remove the temporary file (else it stays for the next write).
  bool remove_temp_after_failed_rename = false;
  // Set the mode with fchmod once created, whatever the umask took away.
  bool exact_mode = false;
  // False: the target must not exist yet (the rename fails with EEXIST and changes nothing).
  bool replace_existing = true;
};

enum class ReplaceStep { create, write, sync, rename };

// Writes `bytes` to `temp` (created with the rules' mode), fsyncs it, renames it over `target`
// and fsyncs the folder (best effort: the rename is done and visible whatever that returns).
// On failure `failed_step` names the step; its error is returned as it came.
//
// With `stamped`, the new file's modification time is set to the current time to the nanosecond
// before it is flushed, and once renamed `*stamped` holds its stat if it still bears that time
// (else nullopt). While a file keeps that identity and time it holds the bytes written here: any
// later write stamps it with a later time of the kernel's own.
Result<void> replace_file(FileSystem& files, const fs::path& temp, const fs::path& target,
                          std::string_view bytes, const ReplaceRules& rules,
                          ReplaceStep* failed_step = nullptr, std::optional<struct stat>* stamped = nullptr);

}  // namespace tovik::platform
