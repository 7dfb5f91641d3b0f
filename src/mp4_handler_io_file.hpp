// The memory-mapped file handler: every cached range is a view of the file
// widened to the allocation granularity, so nearby requests share one view
// and no byte is copied. Serves local files in the read and read-write modes.
#pragma once

#include "mp4_handler_io.hpp"

#include <string>

namespace orvex {

struct file_t;

orvex_handler_io_t* create_handler_io_file(mp4_process_context_t* context, url_t const& url,
                                           int32_t flags);

// Opens the path of a file handler: a file that exists but cannot be opened
// throws its code with "Can't open " and the path.
// With `regular_files_only`, a path that is not a regular file (a device,
// pipe, socket or directory, a loop or dangling symbolic link, a descriptor
// under /dev/fd, a file under /proc or /sys) is refused with ORVEX_404 and
// the reason before it is opened (opening a pipe could block for ever).
void open_handler_file(file_t& file, std::string const& path, int32_t flags, bool regular_files_only);

// The longest range one shared payload of a local file reads at once: a
// local read costs little, so small pieces keep what a reader of a long
// range holds close to what it is reading.
inline constexpr uint64_t file_payload_size = 0x100000;

}  // namespace orvex
