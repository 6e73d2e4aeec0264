// Names the platform or an archive gives that become file names in the spools (an attachment's
// file name and version tag, a cookbook's archive id, a cookbook archive's entries, a recipe
// name): each must name a file inside its directory and nothing else, by the rules of the file
// system that will read it.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace wdl::exec {

// How a file system reads a name. Windows: "/" and "\" both separate; "C:\x", "C:x", "\\host\x"
// and "\x" are absolute; a part that is a device (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$,
// CONOUT$, with or without an extension, in any case), ends in a dot or a blank (which Windows
// drops, so "..." and ".. " would climb), or holds a ":" (a drive or a stream) is refused. POSIX:
// only "/" separates and only "/x" is absolute.
enum class NameRules { Posix, Windows };

#ifdef _WIN32
inline constexpr NameRules kHostNameRules = NameRules::Windows;
#else
inline constexpr NameRules kHostNameRules = NameRules::Posix;
#endif

// None for a plain name: one part, neither "." nor "..", that the rules accept, with no "/", "\"
// or NUL (under either rules: the other build's separator is no part of a plain name either).
// Otherwise `Refusing <what> "<name>": not a plain file name`.
Error checkPlainName(const std::string& what, const std::string& name,
                     NameRules rules = kHostNameRules);

// dir + "/" + the relative path `name` with "." and ".." resolved lexically and its parts joined
// by "/"; nullopt when `name` is absolute, holds a part the rules refuse, or would lie outside dir
// (dir itself included).
std::optional<std::string> joinInside(const std::string& dir, const std::string& name,
                                      NameRules rules = kHostNameRules);

}  // namespace wdl::exec
