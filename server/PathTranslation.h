#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelquin {

#ifdef _WIN32
inline constexpr bool WINDOWS_FILE_NAMES = true;
#else
inline constexpr bool WINDOWS_FILE_NAMES = false;
#endif

// The local path that a request path names below `root`: cut at "?" or "#", percent-decoded to
// bytes, normalised without rising above the top, segments holding a folder part (a backslash)
// or, under Windows rules, a drive skipped, joined onto root with a trailing "/" kept. Empty when
// the decoded path holds a NUL byte. The result never lies outside root.
std::optional<std::filesystem::path> translate_path(std::string_view request_path,
                                                    const std::filesystem::path& root,
                                                    bool windows_rules = WINDOWS_FILE_NAMES);

// The decoded, normalised segments of a request path, as translate_path joins them.
std::optional<std::string> translated_relative(std::string_view request_path,
                                               bool windows_rules = WINDOWS_FILE_NAMES);

// True when Windows cannot serve a file under this name: a reserved device name (CON, NUL, COM1,
// CONIN$ ..., with any extension), a ":" anywhere (alternate data streams), or a trailing "." or
// blank.
bool windows_unservable_segment(std::string_view segment);
// True when any "/"-separated segment of a relative path is unservable on Windows.
bool windows_unservable_path(std::string_view relative);

}  // namespace pelquin
