// The console sink that spdlog's registry gives its own default logger here.
#include <spdlog/sinks/wincolor_sink-inl.h>

template class spdlog::sinks::wincolor_sink<spdlog::details::console_mutex>;
template class spdlog::sinks::wincolor_stdout_sink<spdlog::details::console_mutex>;
