// Stream buffers over memory: a read-only view of a text, a growable byte
// queue, and a process-wide output stream that discards what it is given.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <streambuf>

namespace orvex {

// Reads a zero-terminated text it does not own; copies nothing.
class viewbuf : public std::streambuf {
 public:
  explicit viewbuf(char const* text);
  ~viewbuf() override;

 protected:
  int_type underflow() override;
};

// A byte queue: what is written at its end is read back from its front.
// The unread bytes are [data(), data() + size()) and may be taken directly.
class corebuf : public std::streambuf {
 public:
  corebuf();
  ~corebuf() override;
  corebuf(corebuf const&) = delete;
  corebuf& operator=(corebuf const&) = delete;

  char const* data() const { return gptr(); }
  std::size_t size() const { return static_cast<std::size_t>(pptr() - gptr()); }

 protected:
  // Makes room (compacting in place when the unread bytes fit, else growing
  // to 1.5 times the unread size plus 15) and appends c unless it is eof.
  // Returns c, or 0 for eof.
  int_type overflow(int_type c) override;
  int_type underflow() override;

 private:
  std::unique_ptr<char[]> buffer_;
};

// Discards everything written to it; built at load, released at unload.
extern std::ostream null_ostream;

}  // namespace orvex
