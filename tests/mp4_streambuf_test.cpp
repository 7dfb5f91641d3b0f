#include "mp4_streambuf.hpp"

#include <gtest/gtest.h>

#include <istream>
#include <string>

namespace {

using traits = std::char_traits<char>;

TEST(mp4_streambuf, viewbuf_reads_the_text) {
  orvex::viewbuf empty("");
  EXPECT_EQ(empty.sgetc(), traits::eof());

  char const text[] = "pipeline(a)\nnext";
  orvex::viewbuf view(text);
  std::istream in(&view);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "pipeline(a)");
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "next");
  EXPECT_FALSE(std::getline(in, line));

  // The bytes are read in place, not copied; high bytes come back unsigned.
  char const high[] = "\xff";
  orvex::viewbuf h(high);
  EXPECT_EQ(h.sgetc(), 0xff);
  // No put area: writing fails.
  EXPECT_EQ(h.sputc('x'), traits::eof());
}

// Reaches the protected areas to watch the buffer.
struct probe_t : orvex::corebuf {
  std::size_t capacity() const { return static_cast<std::size_t>(epptr() - eback()); }
  char const* start() const { return eback(); }
  using corebuf::overflow;

  void write(std::string const& s) {
    for (char c : s) ASSERT_EQ(sputc(c), traits::to_int_type(c));
  }
  std::string read(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i != n; ++i) s += traits::to_char_type(sbumpc());
    return s;
  }
  std::string unread() const { return std::string(data(), size()); }
};

TEST(mp4_streambuf, corebuf_queue) {
  probe_t q;
  EXPECT_EQ(q.sgetc(), traits::eof());
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.capacity(), 0u);

  EXPECT_EQ(q.sputc('a'), 'a');
  EXPECT_EQ(q.capacity(), 15u);  // the first byte allocates 15
  q.write("bc");
  EXPECT_EQ(q.unread(), "abc");
  EXPECT_EQ(q.read(2), "ab");
  EXPECT_EQ(q.unread(), "c");
  EXPECT_EQ(q.read(1), "c");
  EXPECT_EQ(q.sgetc(), traits::eof());

  // End-of-file through overflow: 0, nothing added.
  EXPECT_EQ(q.overflow(traits::eof()), 0);
  EXPECT_EQ(q.size(), 0u);
  q.write("\x80z");
  EXPECT_EQ(q.sbumpc(), 0x80);
  EXPECT_EQ(q.unread(), "z");
}

// A full 22-byte buffer: fill 15, read 10, then write 17 more.
void make_full_22(probe_t& q) {
  q.write("0123456789abcde");
  ASSERT_EQ(q.read(10), "0123456789");
  q.write("fghijklmnopqrstuv");  // first byte: 5 + 2 + 15 = 22 bytes
  ASSERT_EQ(q.capacity(), 22u);
  ASSERT_EQ(q.unread(), "abcdefghijklmnopqrstuv");
}

TEST(mp4_streambuf, corebuf_compacts_when_the_unread_bytes_fit) {
  probe_t q;
  make_full_22(q);
  char const* const before = q.start();
  EXPECT_EQ(q.read(20), "abcdefghijklmnopqrst");
  q.write("w");  // 2 + 1 + 15 = 18 fits in 22: moved to the start
  EXPECT_EQ(q.start(), before);
  EXPECT_EQ(q.capacity(), 22u);
  EXPECT_EQ(q.data(), before);
  EXPECT_EQ(q.unread(), "uvw");
}

TEST(mp4_streambuf, corebuf_grows_when_they_do_not) {
  probe_t q;
  make_full_22(q);
  EXPECT_EQ(q.read(10), "abcdefghij");
  q.write("w");  // 12 + 6 + 15 = 33 > 22
  EXPECT_EQ(q.capacity(), 33u);
  EXPECT_EQ(q.unread(), "klmnopqrstuvw");
}

TEST(mp4_streambuf, corebuf_long_interleaved_stream) {
  orvex::corebuf q;
  std::string written;
  std::string read;
  for (int i = 0; i != 200000; ++i) {
    char const c = static_cast<char>(i * 7 + i / 256);
    q.sputc(c);
    written += c;
    if (i % 3 == 0) read += traits::to_char_type(q.sbumpc());
  }
  std::string const rest(q.data(), q.size());
  EXPECT_EQ(read + rest, written);
  // Writes through an ostream land in the queue in order.
  std::ostream out(&q);
  out << "tail" << 42;
  EXPECT_EQ(std::string(q.data() + rest.size(), q.size() - rest.size()), "tail42");
}

TEST(mp4_streambuf, null_ostream_discards) {
  std::string const big(100000, 'x');
  orvex::null_ostream << big << 12345 << std::endl;
  orvex::null_ostream.write(big.data(), static_cast<std::streamsize>(big.size()));
  EXPECT_TRUE(orvex::null_ostream.good());
}

}  // namespace
