// Large media data of a streamed input (a request body, an origin's body
// read whole) moved to disk as they arrive: the bytes go, a window at a
// time, into an unlinked temporary file, and the box's body becomes one
// file bucket of known size over it. Every later reader then sees what a
// read of the same bytes from a file sees, and memory holds one window.
//
// The file is made in the temporary folder (TMPDIR, TMP or TEMP where one
// names a folder the process may write, else /tmp, /var/tmp), mode 0600,
// unlinked at once (O_TMPFILE where the file system has it), so nothing is
// left behind whatever ends the request. Its descriptor and its disk space
// go with the last bucket over it. What one spool holds on disk at once is
// bounded (stream_spool_limit).
#pragma once

#include "output_bucket.hpp"

#include <cstdint>
#include <memory>
#include <string>

struct mp4_process_context_t;

namespace orvex {

// Media data past this size are spooled; smaller ones are held in memory
// as any box of a stream is.
inline constexpr uint64_t stream_spool_threshold = uint64_t(4) << 20;
// The most of the input held in memory at once while it is copied.
inline constexpr uint64_t stream_spool_window = uint64_t(1) << 20;
// The most one stream holds on disk at once, unless set otherwise.
inline constexpr uint64_t stream_spool_limit_default = uint64_t(1) << 30;

// The bound of every spool made after the call (a setting of the process,
// made before it serves requests); 0 restores the default.
void set_stream_spool_limit(uint64_t bytes);
uint64_t stream_spool_limit();

// An unlinked file of mode 0600 in the first temporary folder that takes
// one (named in `folder_used`); -1 with errno set where none does,
// `folder_used` then the last one tried.
int open_unlinked_file(std::string* folder_used);

class stream_spool_t {
 public:
  // `request_body`: the input is the request's own body, whose size is the
  // client's to keep within the bound (413 past it); else the input is an
  // origin's (501 past it: media this server does not hold).
  stream_spool_t(mp4_process_context_t& context, bool request_body);
  ~stream_spool_t();
  stream_spool_t(stream_spool_t const&) = delete;
  stream_spool_t& operator=(stream_spool_t const&) = delete;

  // Moves up to n bytes from the front of input into a new file and
  // appends one file bucket over them to target; fewer bytes only where
  // the input ends first. Returns the bytes moved. `what` names the box in
  // a refusal. The file's space counts against the bound until the last
  // bucket over it goes.
  uint64_t move(buckets_t* input, uint64_t n, buckets_t* target, std::string const& what);

  // What the spool's files hold on disk, shared with each file.
  struct budget_t;

 private:
  mp4_process_context_t* context_;
  std::shared_ptr<budget_t> budget_;
  bool request_body_;
};

}  // namespace orvex
