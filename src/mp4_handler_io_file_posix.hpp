// The read/write file handler: every cached range is a buffer of its own,
// read from the file (unless write-only) and written back by flush. Serves the
// write-only mode and every open with ORVEX_OPEN_POSIX; "/dev/null" and
// "/dev/zero" are sinks that are never opened.
#pragma once

#include "mp4_handler_io.hpp"

namespace orvex {

orvex_handler_io_t* create_handler_io_file_posix(mp4_process_context_t* context, url_t const& url,
                                                 int32_t flags);

}  // namespace orvex
