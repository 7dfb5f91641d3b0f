// MSB-first bit writing with the Exp-Golomb codes of the video standards,
// into a byte sink: a fixed buffer, or a NAL unit that gets its
// emulation-prevention bytes on the way. Writers never pad by themselves.
#pragma once

#include "mp4_memory_reader.hpp"

#include <concepts>
#include <cstdint>

namespace orvex {

class bucket_writer;

[[noreturn, gnu::cold, gnu::noinline]] void throw_bitstream_write_error();

// The byte sink of a bit writer. Sinks live on the stack of the function
// that writes and are never deleted through this base.
struct writer_policy_t {
  writer_policy_t() = default;
  writer_policy_t(writer_policy_t const&) = delete;
  writer_policy_t& operator=(writer_policy_t const&) = delete;

  virtual void put(uint8_t byte) = 0;

protected:
  ~writer_policy_t() = default;
};

// Fills [first, last); a byte more raises ORVEX_415 "Error writing to
// bitstream", which fixed-size record writers rely on to refuse what does not fit.
struct mem_writer_t final : writer_policy_t {
  mem_writer_t(uint8_t* first, uint8_t* last) : current_(first), end_(last) {}

  void put(uint8_t byte) override {
    if (current_ == end_) [[unlikely]] throw_bitstream_write_error();
    *current_++ = byte;
  }

  uint8_t* current_;
  uint8_t* end_;
};

// Passes bytes to `Out` (anything with put(uint8_t)) and puts a 0x03 in
// front of any byte 0x00 to 0x03 that follows two zero bytes, so that the
// payload never imitates a start code. Nothing is added after the last byte.
template <class Out>
struct basic_nal_writer_t final : writer_policy_t {
  explicit basic_nal_writer_t(Out& out) : out_(out), zero_run_(0) {}

  void put(uint8_t byte) override {
    if (byte <= 0x03 && zero_run_ == 2) {
      out_.put(0x03);
      zero_run_ = 0;
    }
    zero_run_ = byte == 0 ? zero_run_ + 1 : 0;
    out_.put(byte);
  }

  Out& out_;
  uint32_t zero_run_;
};

// The NAL writer proper appends to a bucket list.
using nal_writer_t = basic_nal_writer_t<bucket_writer>;

class bit_writer_t {
public:
  explicit bit_writer_t(writer_policy_t& sink) : sink_(sink), pending_(0), bit_count_(0) {}

  void write_bit(uint32_t flag) {
    if (flag) pending_ |= static_cast<uint8_t>(0x80 >> (bit_count_ & 7));
    if ((++bit_count_ & 7) == 0) {
      sink_.put(pending_);
      pending_ = 0;
    }
  }
  // The low n bits (n at most 64) of value, most significant first.
  void write_bits(uint32_t n, uint64_t value);
  // Copies a run of bits; the writer must be byte-aligned.
  void write_bits(memory_bitstream_t const& bits);
  // The first n bits of a byte buffer. (A template, so that write_bits(0, v)
  // stays the plain form instead of taking 0 for a pointer.)
  template <std::convertible_to<uint8_t const*> Bytes>
  void write_bits(Bytes bytes, uint32_t n) {
    write_buffer_bits(bytes, n);
  }
  // Exp-Golomb codes; every 32-bit unsigned value is representable, and
  // every signed one but INT32_MIN.
  void write_ue(uint32_t v);
  void write_se(int32_t v);

  uint32_t tell() const { return bit_count_; }

private:
  void write_buffer_bits(uint8_t const* bytes, uint32_t n);
  // count whole bytes of the bits that start at bit `shift` of `data`.
  void put_bytes(uint8_t const* data, uint32_t shift, uint32_t count);

  writer_policy_t& sink_;
  uint8_t pending_;     // the byte being assembled; bits not yet written are 0
  uint32_t bit_count_;  // bits written so far
};

}  // namespace orvex

inline bool byte_aligned(orvex::bit_writer_t const& os) { return os.tell() % 8 == 0; }

namespace orvex {

// Copies the RBSP payload left in `is` (up to its stop bit, which stays
// unread) and closes `os` with a stop bit and alignment zeros.
void copy_rbsp_stop_align(bit_writer_t& os, bitstream_t& is);

}  // namespace orvex
