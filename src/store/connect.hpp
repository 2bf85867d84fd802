#pragma once
// Connection options and single keyed connections. Every connection this program opens goes through
// `open_connection`, which runs the key pragma before anything else touches the file, then switches
// foreign keys on and sets the 5-second busy timeout.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db {

enum class OpenMode { ReadWriteCreate, ReadWrite, ReadOnly };

// "rwc", "rw" or "ro".
std::string_view mode_name(OpenMode mode);

struct ConnectOptions {
  std::filesystem::path path;
  OpenMode mode = OpenMode::ReadWrite;
  // The raw-key form with its double quotes: "x'<64 hex>'". None for a plaintext file.
  std::optional<std::string> key_text;
  std::chrono::milliseconds busy_timeout{5000};
  bool foreign_keys = true;
  // The page cache of each connection, in KiB (0: SQLite's default of 2 MiB).
  int cache_kib = 32 * 1024;
};

// "sqlite:<path>?mode=<mode>", the path written as the platform prints it.
std::string connection_url(const std::filesystem::path& path, OpenMode mode);

// Parses a connection URL. The mode is taken from the last "?mode=" so that a path holding a question
// mark still parses; without a mode the file must exist ("rw").
Result<ConnectOptions> parse_connection_url(std::string_view url);

// The same options with the "key" pragma set to `key_text`.
ConnectOptions set_key_pragma(ConnectOptions options, std::string key_text);

// A "file:" URI naming `path` for SQLite: backslashes become slashes, then every byte outside the
// unreserved set and "/" is percent-encoded, so no character of a folder name can end the path or
// add URI parameters. Used both to open files and to ATTACH them.
std::string sqlite_file_url(const std::filesystem::path& path);

// Opens one connection: the key pragma first (when keyed), then foreign keys, then the busy timeout.
// A wrong key is not noticed here; it shows when the first statement reads the file.
Result<Connection> open_connection(const ConnectOptions& options);

// Puts the file in write-ahead-log mode, which the file keeps: readers then never wait for a writer
// nor a writer for readers, so a long read (a backup's check and copy) stops no one's work. Fails
// when the file stays in another mode (a file system without shared memory for the log's index).
Status use_write_ahead_log(Connection& conn);

// Folds the write-ahead log into the file and empties it ("PRAGMA wal_checkpoint(TRUNCATE)"): what
// must happen before the file's bytes are copied, moved, encrypted in place or replaced. Fails when
// a reader or writer of another connection keeps part of the log from being folded in. Nothing to do
// for a file in another mode.
Status fold_write_ahead_log(Connection& conn);

// true when the path (symbolic links followed) exists with a size above zero.
bool is_nonempty_file(const std::filesystem::path& path);

// Refuses a database path that is a symbolic link (dangling or not) or anything but a regular file:
// the file must never be created or opened outside the data folder through a link.
Status refuse_linked_database(const std::filesystem::path& path);

// Makes sure the database file exists as a regular file readable by its owner only (0600), with any
// journal beside it likewise: created empty when absent, narrowed when an older program left it
// wider. SQLite gives new journals the mode of their database file. A file already there is never
// opened (connections of this process may hold locks on it that a close would drop).
Status prepare_private_database_file(const std::filesystem::path& path);

}  // namespace kalvoro::db
