#pragma once

// open_files_limit_posix.cpp, open_files_limit_windows.cpp.
namespace tavrin::api::http {

// Each connection holds a handle; lets the process hold as many as the
// system allows it. Returns false when the system refused.
bool raise_open_files_limit();

}  // namespace tavrin::api::http
