#pragma once

// File-tree primitives of the install transaction: the path-component rule,
// directory inspection, rename with retry, staged-tree validation and durable
// replacement of small files.

#include <chrono>
#include <functional>
#include <string_view>

#include "core/env.h"

namespace orvel {

enum class DirectoryState { Absent, Present };

inline constexpr int kRenameAttempts = 30;
inline constexpr std::chrono::seconds kRenameRetryPause{2};

// Refuses empty text, a leading or trailing ".", any byte other than ASCII
// letters, digits, "-", "." and "_", and a Windows device name, with an error
// naming the text.
[[nodiscard]] Status validate_path_component(std::string_view component);

// A name Windows opens as a device in every directory: CON, PRN, AUX, NUL,
// COM1 to COM9 and LPT1 to LPT9 (also with the superscript digits 1, 2 and 3),
// CONIN$ and CONOUT$, in any ASCII case, alone or before an extension, with or
// without spaces before the dot ("nul.txt", "Com1 .log").
[[nodiscard]] bool is_windows_device_name(std::string_view component);

// A name Windows can give a file or directory: not empty, no control
// character, none of < > : " / \ | ? *, no trailing dot or space, and not a
// device name.
[[nodiscard]] bool is_valid_windows_name(std::string_view component);

// Absent, present as a real directory (not a link), or an error naming the
// path when something else occupies it: that is refused, never replaced.
[[nodiscard]] Result<DirectoryState> inspect_directory(const Path& path);

// One rename replacing the destination, retried (kRenameAttempts in all,
// kRenameRetryPause apart, through Env::sleep_for) only while the error is
// permission denied, would block or interrupted.
[[nodiscard]] Status rename_with_retry(const Path& from, const Path& to);

// Depth first: refuses links and special files with an error saying the
// staged tree holds one, and flushes every regular file and every
// directory's entries (the top one included) to disk.
[[nodiscard]] Status validate_staged_tree(const Path& directory);

// Writes `contents` to a new ".tmp??????" sibling, flushes it, renames it over
// `destination` and flushes the directory: afterwards the destination holds the
// old or the complete new contents, never a mixture.
[[nodiscard]] Status write_file_durably(const Path& destination, std::string_view contents);

// Removes every entry of `directory` that `chosen` picks, in listing order,
// by removing it as a file (so never a directory); the first listing or
// removal error is returned. A missing directory has nothing to remove.
[[nodiscard]] Status remove_chosen_files(const Path& directory, const std::function<bool(const DirEntry&)>& chosen);

// Removes the ".tmp??????" files that write_file_durably leaves in
// `directory` when its process dies before the rename; nothing else. A
// missing directory has none.
[[nodiscard]] Status remove_abandoned_temp_files(const Path& directory);

// Room for `bytes` more on the volume holding `directory`, with a margin for
// the file system's own bookkeeping; otherwise an error naming the work
// ("extract {module}"), the bytes needed and the bytes free. When the volume
// cannot tell its free space, the writes themselves will say when it is full.
[[nodiscard]] Status ensure_free_space(const Path& directory, std::uint64_t bytes, std::string_view work);

}  // namespace orvel
