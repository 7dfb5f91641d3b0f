/*
 * Implements the three memory stream buffers. viewbuf points its get area straight at the caller's
 * text. corebuf keeps one owned array in which reading starts at gptr and writing at pptr, and it
 * stretches the get area up to pptr after each write so written bytes can be read back.
 * null_ostream writes into a buffer with no put area.
 */
#include "mp4_streambuf.hpp"

#include <cstring>

namespace orvex {

viewbuf::viewbuf(char const* text) {
  char* const first = const_cast<char*>(text);  // the get area is never written
  setg(first, first, first + std::strlen(text));
}

viewbuf::~viewbuf() = default;

viewbuf::int_type viewbuf::underflow() {
  return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

corebuf::corebuf() = default;

corebuf::~corebuf() = default;

corebuf::int_type corebuf::overflow(int_type c) {
  if (pptr() == epptr()) {
    // The unread bytes lie between gptr and pptr. For example, 10 unread bytes ask for 10 + 5 + 15
    // = 30 bytes, and an empty buffer first gets 15.
    std::size_t const unread = static_cast<std::size_t>(pptr() - gptr());
    std::size_t const wanted = unread + unread / 2 + 15;
    char* start = eback();
    std::size_t capacity = static_cast<std::size_t>(epptr() - start);
    if (capacity < wanted) {
      auto grown = std::make_unique<char[]>(wanted);
      if (unread != 0) std::memcpy(grown.get(), gptr(), unread);
      buffer_ = std::move(grown);
      start = buffer_.get();
      capacity = wanted;
    } else if (unread != 0) {
      std::memmove(start, gptr(), unread);  // bytes already read are dropped
    }
    setp(start + unread, start + capacity);
    setg(start, start, start + unread);
  }
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    // An eof stores nothing, but the get area is still stretched over everything put so far.
    setg(eback(), gptr(), pptr());
    return 0;
  }
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  setg(eback(), gptr(), pptr());
  return c;
}

corebuf::int_type corebuf::underflow() {
  // Characters that sputc stored without reaching overflow become readable only here, once the get
  // area is caught up with pptr.
  setg(eback(), gptr(), pptr());
  return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

namespace {

// No put area, so every character reaches overflow, which drops it.
struct null_buffer_t : std::streambuf {
  ~null_buffer_t() override = default;
  int_type overflow(int_type c) override { return c; }
};

null_buffer_t null_buffer;

}  // namespace

std::ostream null_ostream(&null_buffer);

}  // namespace orvex
