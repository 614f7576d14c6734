#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace tavrin::logging {

// Channels of our own HTTP, Socket.IO and Engine.IO layers. They are ordinary
// channels: same handlers, same format, same level as the program's own.
inline constexpr const char* HTTP_SERVER_CHANNEL = "http.server";
inline constexpr const char* SOCKETIO_CHANNEL = "socketio.server";
inline constexpr const char* ENGINEIO_CHANNEL = "engineio.server";

// Warnings of the runtime and of libraries are logged here, at WARNING.
inline constexpr const char* WARNINGS_CHANNEL = "warnings";

// spdlog's default logger (spdlog::error(...) and friends) writes through the
// shared handlers under this name.
inline constexpr const char* RUNTIME_CHANNEL = "tavrin.runtime";

// The logger of one channel ("server", "tavrin.ble.manager", ...). Every
// channel writes through the one set of handlers that configure_logging
// installed, at its level; a channel asked for before that, or in a test
// that never configures logging, writes to standard error at ERROR.
// Thread-safe.
std::shared_ptr<spdlog::logger> channel(std::string_view name);

// Level named by TAVRIN_LOG_LEVEL (trimmed, any case; "WARN" is WARNING),
// or that of `default_level` when unset, blank or unknown.
spdlog::level::level_enum resolve_log_level(std::string_view default_level = "ERROR");

// Installs the handlers for the whole process (file per TAVRIN_LOG_FILE,
// standard error unless only a file is asked for) with the line format
// "%(asctime)s [%(levelname)s] [{source}] %(name)s: %(message)s", replacing
// those of an earlier call. Returns the level in effect. Throws when the
// log file cannot be opened or its directory created; the handlers of an
// earlier call then stay in place.
spdlog::level::level_enum configure_logging(std::string_view source, std::string_view default_level = "ERROR");

// The last lines of the log (RecentLines::DEFAULT_CAPACITY of them), oldest
// first, as configure_logging's handlers wrote them; none before it ran.
// Any thread.
std::vector<std::string> recent_lines();

// Records are written by a thread of their own (see log_queue.h): this
// returns once every record logged before the call is written out, or after
// a second when the log cannot be written. Any thread.
void flush();

// Appends "{local time %Y-%m-%d %H:%M:%S} {message}" and a line end to the
// BTLE trace log, creating its directory as needed. Throws
// std::system_error when the file cannot be written, std::runtime_error
// when no home directory can be found for it.
void append_btle_startup_log(std::string_view message);

// The BTLE trace log: C:\tavrin\btle.log on Windows; elsewhere btle.log in
// the user's state directory, $XDG_STATE_HOME/Tavrin (an absolute path), by
// default ~/.local/state/Tavrin.
std::filesystem::path btle_trace_log_path();

// A record of the HTTP server's channel, as the filter sees it.
struct HttpLogRecord {
  struct Error {
    bool is_assertion = false;  // a broken internal expectation, not an I/O failure
    std::string text;
  };
  std::string message;  // with its arguments filled in
  std::optional<Error> error;
};

// Keeps out of the log the records that the HTTP server writes when a client
// went away before its response was written: they are expected and say
// nothing about the server's health.
class HttpLogNoiseFilter {
 public:
  // True to write the record, false to drop it.
  bool filter(const HttpLogRecord& record) const;
};

}  // namespace tavrin::logging
