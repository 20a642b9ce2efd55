// The program's own file path as it was started (the first command-line element made absolute), and its
// folder. Symbolic links are deliberately not resolved: a program linked into a folder runs from that folder.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace bx::support {

// Set once by main before any other thread exists; read without a lock afterwards.
void SetArgv0(std::string argv0);
const std::string& Argv0();

// argv0 made absolute: a name without "/" is looked up in PATH first, as a shell would; otherwise (or when
// PATH has no such program) it is taken relative to the current folder. The result is lexically cleaned.
boost::system::result<std::string> ProgramPath(std::string_view argv0);
inline boost::system::result<std::string> ProgramPath() { return ProgramPath(Argv0()); }

// The folder of ProgramPath(), ending with "/". When the path cannot be made absolute it is "./", the
// folder a relative program name would have named.
std::string ExeDir();

}  // namespace bx::support
