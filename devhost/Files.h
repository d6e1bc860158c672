// The host's files hold patients' names and ids, clinical texts and keys: its folders are its
// user's only (0700) and its files readable and writable by its user only (0600).
#pragma once

#include <filesystem>
#include <string_view>

namespace devhost {

// Creates the folder when it is missing (its missing parents as usual); a folder made here is
// owner-only. A folder that exists is left as it is: it may be shared on purpose. Throws
// std::runtime_error naming the folder when it cannot be made.
void MakePrivateFolder(const std::filesystem::path& folder);

// Creates the file empty when it is missing and makes it owner-only (a file of the host's that an
// older version left readable by others is tightened). Throws std::runtime_error naming the file.
void MakePrivateFile(const std::filesystem::path& file);

// Replaces the file's content with the text; the file is owner-only before anything is written.
void WritePrivateFile(const std::filesystem::path& file, std::string_view text);

}  // namespace devhost
