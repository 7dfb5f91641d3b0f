// Raw clients over each transport, for what curl will not do: send a POST's
// whole body before taking any of the answer, as browsers and most HTTP
// libraries do (HTTP/1.1 with small socket buffers; HTTP/2 granting no
// window for the answer until its body has gone, so that the server may send
// no more than the first window the client announced), and leave once a
// given number of the answer's bytes has come. Under HTTP/2 the client
// follows the server's GOAWAY: streams at or below its last stream id run
// on to their end, those above it are refused (never processed, safe to
// send again), as are streams reset with REFUSED_STREAM. Plain or TLS (HTTP/2 chosen by
// ALPN), on a non-blocking socket driven by poll, so that a server that
// stops ends a step after `idle_seconds` without progress rather than
// holding the test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace orvex_test {

// One connection to 127.0.0.1, plain or TLS; reads and writes never block.
class raw_connection_t {
 public:
  raw_connection_t(uint16_t port, bool tls, char const* alpn) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // A small receive buffer: little of an answer not read waits in it.
    int const small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    if (!tls) {
      ok_ = true;
      return;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_clear_mode(ssl_, SSL_MODE_AUTO_RETRY);
    if (alpn != nullptr) {
      std::string const protocols = std::string(1, char(std::strlen(alpn))) + alpn;
      SSL_set_alpn_protos(ssl_, reinterpret_cast<unsigned char const*>(protocols.data()), unsigned(protocols.size()));
    }
    for (;;) {
      int const r = SSL_connect(ssl_);
      if (r == 1) break;
      int const e = SSL_get_error(ssl_, r);
      if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || !wait(e == SSL_ERROR_WANT_WRITE, 20000)) return;
    }
    if (alpn != nullptr) {
      unsigned char const* chosen = nullptr;
      unsigned length = 0;
      SSL_get0_alpn_selected(ssl_, &chosen, &length);
      if (std::string(reinterpret_cast<char const*>(chosen), length) != alpn) return;
    }
    ok_ = true;
  }
  ~raw_connection_t() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    close(fd_);
  }
  raw_connection_t(raw_connection_t const&) = delete;
  raw_connection_t& operator=(raw_connection_t const&) = delete;

  bool ok() const { return ok_; }

  // Bytes read (> 0), 0 when none are there yet, -1 once closed or broken.
  long read_some(char* buffer, std::size_t size) {
    if (ssl_ == nullptr) {
      ssize_t const n = recv(fd_, buffer, size, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
      return n > 0 ? long(n) : -1;
    }
    int const n = SSL_read(ssl_, buffer, int(size));
    if (n > 0) return n;
    int const e = SSL_get_error(ssl_, n);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }
  // Bytes written (> 0), 0 when the socket takes none now, -1 once broken.
  long write_some(char const* data, std::size_t size) {
    if (ssl_ == nullptr) {
      ssize_t const n = send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
      return n > 0 ? long(n) : -1;
    }
    int const n = SSL_write(ssl_, data, int(std::min<std::size_t>(size, 1 << 20)));
    if (n > 0) return n;
    int const e = SSL_get_error(ssl_, n);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }
  // Waits up to `ms` for the socket to be readable (or writable too when
  // `writing`, or only writable when `only_writing`); TLS bytes already
  // decrypted count as readable.
  bool wait(bool writing, int ms, bool only_writing = false) {
    if (!only_writing && ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    pollfd p{fd_, short(only_writing ? POLLOUT : POLLIN | (writing ? POLLOUT : 0)), 0};
    return poll(&p, 1, ms) == 1;
  }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// A request: a GET when `body` is empty. The client closes its connection
// once `leave_after` bytes of the answer (HTTP/1.1: with its head) came, or
// once `leave_when` answers true (asked every 100 ms or so).
struct raw_request_t {
  raw_request_t(std::string path_, std::string body_ = {}, std::size_t leave_after_ = std::string::npos)
      : path(std::move(path_)), body(std::move(body_)), leave_after(leave_after_) {}

  std::string path;
  std::string body;
  std::size_t leave_after = std::string::npos;
  std::function<bool()> leave_when;
  int idle_seconds = 20;
  // HTTP/2: false grants the answer no window ever (a client that never reads).
  bool take_answer = true;
  // Bytes a second the client takes of the answer, at a steady pace from the
  // request's start (0: as fast as they come).
  std::size_t read_rate = 0;
  // The client reads while it sends, as curl does (HTTP/2: it grants the
  // answers' windows as their bytes come, from the start; one setting for
  // the connection, the first request's).
  bool read_while_sending = false;
  // HTTP/2: the body stops after this many bytes until `resume_body_when`
  // answers true (asked as the client goes round).
  std::size_t pause_body_after = std::string::npos;
  std::function<bool()> resume_body_when;
  // HTTP/2: the body goes on after its answer has ended, until it has gone
  // or the stream is reset (the client stops only then).
  bool keep_sending_after_answer = false;
  // HTTP/2: the streams' first window the client announces (the first
  // request's, for the connection), in its preface or, with
  // `window_after_headers`, in a SETTINGS frame after the requests' heads.
  uint32_t initial_window = 65535;
  bool window_after_headers = false;
  // HTTP/2: the request's head names the body's length.
  bool content_length = true;
};

// The steady pace of a client that reads `rate` bytes a second: how many it
// may read now, at most `size`, having read `done` since `start`.
inline std::size_t paced(std::size_t rate, std::chrono::steady_clock::time_point start, std::size_t done,
                         std::size_t size) {
  if (rate == 0) return size;
  double const allowed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * double(rate);
  return allowed <= double(done) ? 0 : std::min(size, std::size_t(allowed - double(done)));
}

// An HPACK header field without indexing, its name from the static table (a
// 4-bit prefix: 15 and more take a second byte); values below 127 bytes take
// one length byte, longer ones the integer's continuation bytes.
inline std::string hpack_literal(uint8_t name_index, std::string const& value) {
  std::string out = name_index < 15 ? std::string(1, char(name_index)) : std::string{char(15), char(name_index - 15)};
  std::size_t n = value.size();
  if (n < 127) {
    out += char(n);
  } else {
    out += char(127);
    for (n -= 127; n >= 128; n >>= 7) out += char(0x80 | (n & 0x7f));
    out += char(n);
  }
  return out + value;
}

// What a raw client got: the answer's status, its body (HTTP/1.1: still
// chunked, with its head), how it ended, and whether the whole request body
// went. At most one of complete, cut, reset and refused holds; none when the
// client left (or gave up waiting) first.
struct send_first_answer_t {
  bool connected = false;
  bool body_sent = false;
  int status = 0;
  std::string body;
  // Ended as its framing says: HTTP/2 END_STREAM; HTTP/1.1 the last chunk,
  // the Content-Length's last byte, or the close of an answer without either.
  bool complete = false;
  // The connection closed or broke before the answer's end: an answer cut
  // short, not one the server refused.
  bool cut = false;
  bool reset = false;  // HTTP/2: the stream was reset
  // HTTP/2: the server refused the stream unprocessed (above a GOAWAY's
  // last stream id, or reset with REFUSED_STREAM): not an answer lost.
  bool refused = false;
  std::size_t received_while_sending = 0;
  // The body's bytes sent when the answer's status came (npos: none came).
  std::size_t body_sent_at_status = std::string::npos;
};

// How an answer ended, in a word, for a verdict that says which way it went.
inline std::string outcome(send_first_answer_t const& a) {
  if (!a.connected) return "not connected";
  if (a.complete) return "whole";
  if (a.cut) return "cut by the close";
  if (a.reset) return "reset";
  if (a.refused) return "refused";
  return "left or stalled";
}

// Whether an HTTP/1.1 answer (its head and body as they came) has reached
// its framing's end; one without a length or chunks ends only at the close.
inline bool http1_answer_ended(std::string const& answer, bool closed);

// HTTP/1.1: the request whole, then the answer until the server closes.
// A server that closes while the client still sends may have answered
// first: that answer is read all the same.
inline send_first_answer_t send_first_http1(uint16_t port, bool tls, raw_request_t const& r) {
  send_first_answer_t out;
  int const idle_seconds = r.idle_seconds;
  raw_connection_t connection(port, tls, tls ? "http/1.1" : nullptr);
  if (!(out.connected = connection.ok())) return out;
  std::string const request =
      (r.body.empty() ? "GET " : "POST ") + r.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
      (r.body.empty() ? "" : "Content-Length: " + std::to_string(r.body.size()) + "\r\n") +
      "Connection: close\r\n\r\n" + r.body;
  char buffer[65536];
  std::size_t const head_size = request.size() - r.body.size();
  auto const note_status = [&](std::size_t sent) {
    if (out.status == 0 && out.body.rfind("HTTP/1.1 ", 0) == 0 && out.body.size() >= 12) {
      out.status = std::atoi(out.body.c_str() + 9);
      out.body_sent_at_status = sent > head_size ? sent - head_size : 0;
    }
  };
  auto const ended = [&](bool closed) {
    if (out.status == 0 && out.body.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(out.body.c_str() + 9);
    out.complete = http1_answer_ended(out.body, closed);
    out.cut = closed && !out.complete;
    return out;
  };
  std::size_t sent = 0;
  bool closed = false;
  while (sent < request.size()) {
    std::size_t until = request.size();
    if (r.pause_body_after < r.body.size() && sent <= head_size + r.pause_body_after &&
        !(r.resume_body_when && r.resume_body_when()))
      until = head_size + r.pause_body_after;
    if (r.leave_when && r.leave_when()) return ended(false);
    long const n = until == sent ? 0 : connection.write_some(request.data() + sent, until - sent);
    if (n < 0) break;
    sent += std::size_t(std::max(n, 0L));
    if (r.read_while_sending) {
      long const got = connection.read_some(buffer, sizeof buffer);
      if (got > 0) {
        out.body.append(buffer, std::size_t(got));
        out.received_while_sending += std::size_t(got);
        note_status(sent);
      }
      if (got < 0) {
        closed = true;
        break;
      }
      if (n == 0 && got == 0 && !connection.wait(until > sent, until > sent ? idle_seconds * 1000 : 100) &&
          until > sent)
        return ended(false);
      continue;
    }
    if (n == 0 && !connection.wait(true, idle_seconds * 1000, true)) return ended(false);
  }
  out.body_sent = sent == request.size();
  auto const idle = std::chrono::seconds(idle_seconds);
  auto const start = std::chrono::steady_clock::now();
  auto last_progress = start;
  while (!closed && out.body.size() < r.leave_after) {
    std::size_t const may = paced(r.read_rate, start, out.body.size(), std::min(sizeof buffer, r.leave_after - out.body.size()));
    if (may == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      last_progress = std::chrono::steady_clock::now();
      continue;
    }
    long const n = connection.read_some(buffer, may);
    if (n < 0) {
      closed = true;
      break;
    }
    if (r.leave_when && r.leave_when()) break;
    if (n == 0 && !connection.wait(false, 100) && std::chrono::steady_clock::now() - last_progress > idle) break;
    if (n > 0) last_progress = std::chrono::steady_clock::now();
    out.body.append(buffer, std::size_t(std::max(n, 0L)));
  }
  return ended(closed);
}

// HTTP/2 (h2c with prior knowledge, or h2 over TLS): the requests on streams
// 1, 3, 5 ... of one connection, their bodies' DATA frames going at once, in
// turn, as the server's windows allow; the answers' DATA are taken but no
// window is granted for them (the connection's nor a stream's) until every
// body has gone. Ends once every stream has ended or been refused, when the
// server closes the connection, or at the first request's `leave_after` or
// `leave_when`. The frames that came with the close are taken first; a
// stream the close found unended was cut (one above a GOAWAY's last stream
// id was refused before).
inline std::vector<send_first_answer_t> send_first_http2_streams(uint16_t port, bool tls,
                                                                 std::vector<raw_request_t> const& requests) {
  constexpr uint8_t data_frame = 0, headers = 1, rst_stream = 3, settings = 4, ping = 6, goaway = 7,
                    window_update = 8;
  constexpr uint8_t end_stream = 1, ack = 1, end_headers = 4;
  auto const frame = [](uint8_t type, uint8_t flags, uint32_t id, std::string const& payload) {
    std::size_t const n = payload.size();
    return std::string{char(n >> 16), char(n >> 8), char(n), char(type), char(flags),
                       char(id >> 24), char(id >> 16), char(id >> 8), char(id)} + payload;
  };
  auto const u32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto const get32 = [](std::string const& s, std::size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint8_t(s[at + 3]);
  };

  std::size_t const n_streams = requests.size();
  std::vector<send_first_answer_t> out(n_streams);
  raw_request_t const& first = requests.at(0);
  raw_connection_t connection(port, tls, tls ? "h2" : nullptr);
  bool const connected = connection.ok();
  for (auto& a : out) a.connected = connected;
  if (!connected) return out;
  std::string const window_setting = first.initial_window == 65535
                                         ? std::string()
                                         : std::string("\0\x04", 2) + u32(first.initial_window);
  std::string pending = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                        frame(settings, 0, 0, first.window_after_headers ? std::string() : window_setting);
  struct stream_t {
    std::size_t body_at = 0;
    int64_t window = 65535;
    std::size_t ungranted = 0;
    bool ended = false;
  };
  std::vector<stream_t> streams(n_streams);
  auto const index_of = [&](uint32_t id) { return id % 2 == 1 && (id - 1) / 2 < n_streams ? (id - 1) / 2 : n_streams; };
  for (std::size_t i = 0; i < n_streams; ++i) {
    raw_request_t const& r = requests[i];
    // :method GET or POST, :scheme http or https, from the static table.
    std::string block = std::string(r.body.empty() ? "\x82" : "\x83") + (tls ? "\x87" : "\x86");
    block += hpack_literal(4, r.path) + hpack_literal(1, "127.0.0.1");
    if (!r.body.empty() && r.content_length) block += hpack_literal(28, std::to_string(r.body.size()));
    pending += frame(headers, end_headers | (r.body.empty() ? end_stream : 0), uint32_t(2 * i + 1), block);
    out[i].body_sent = r.body.empty();
  }
  if (first.window_after_headers && !window_setting.empty()) pending += frame(settings, 0, 0, window_setting);
  auto const all_sent = [&] {
    return std::all_of(out.begin(), out.end(),
                       [](send_first_answer_t const& a) { return a.body_sent || a.reset || a.refused; });
  };

  int64_t connection_window = 65535;
  std::size_t max_frame = 16384, connection_ungranted = 0, answer_read = 0;
  bool granted = first.read_while_sending, write_failed = false;
  std::string in;
  auto const start = std::chrono::steady_clock::now();
  auto last_progress = start;
  char buffer[65536];
  for (;;) {
    // The bodies' next DATA frames, a frame of each in turn, as far as the windows go.
    for (bool more = true; more && pending.size() < 65536;) {
      more = false;
      for (std::size_t i = 0; i < n_streams; ++i) {
        raw_request_t const& r = requests[i];
        std::string const& body = r.body;
        stream_t& st = streams[i];
        if (out[i].body_sent || out[i].reset || out[i].refused) continue;
        std::size_t const until = st.body_at <= r.pause_body_after && !(r.resume_body_when && r.resume_body_when())
                                      ? std::min(body.size(), r.pause_body_after)
                                      : body.size();
        std::size_t const n = std::min<std::size_t>(
            {max_frame, until - st.body_at, std::size_t(std::max<int64_t>(0, std::min(connection_window, st.window)))});
        if (n == 0 && st.body_at < body.size()) continue;
        st.body_at += n;
        connection_window -= int64_t(n);
        st.window -= int64_t(n);
        out[i].body_sent = st.body_at == body.size();
        pending += frame(data_frame, out[i].body_sent ? end_stream : 0, uint32_t(2 * i + 1), body.substr(st.body_at - n, n));
        more = true;
      }
    }
    // Every body has gone: the answers' windows open for what came meanwhile.
    if (!granted && all_sent()) {
      granted = true;
      if (first.take_answer) {
        if (connection_ungranted > 0) pending += frame(window_update, 0, 0, u32(uint32_t(connection_ungranted)));
        for (std::size_t i = 0; i < n_streams; ++i) {
          if (streams[i].ungranted > 0 && !streams[i].ended)
            pending += frame(window_update, 0, uint32_t(2 * i + 1), u32(uint32_t(streams[i].ungranted)));
          streams[i].ungranted = 0;
        }
        connection_ungranted = 0;
      }
    }
    bool progress = false;
    // A server that closed may have sent its last frames first: what is
    // left to read is still taken once writing fails.
    while (!pending.empty() && !write_failed) {
      long const n = connection.write_some(pending.data(), pending.size());
      if (n < 0) write_failed = true;
      if (n <= 0) break;
      pending.erase(0, std::size_t(n));
      progress = true;
    }
    if (write_failed) pending.clear();
    bool closed = false;
    for (;;) {
      std::size_t const may = paced(first.read_rate, start, answer_read, sizeof buffer);
      if (may == 0) break;
      long const n = connection.read_some(buffer, may);
      closed = n < 0;
      if (n <= 0) break;
      in.append(buffer, std::size_t(n));
      answer_read += std::size_t(n);
      progress = true;
    }
    // Whole frames.
    while (in.size() >= 9) {
      std::size_t const length = std::size_t(uint8_t(in[0])) << 16 | std::size_t(uint8_t(in[1])) << 8 | uint8_t(in[2]);
      if (in.size() < 9 + length) break;
      uint8_t const type = uint8_t(in[3]), flags = uint8_t(in[4]);
      uint32_t const id = get32(in, 5) & 0x7fffffff;
      std::string const payload = in.substr(9, length);
      in.erase(0, 9 + length);
      std::size_t const i = index_of(id);
      if (type == settings && (flags & ack) == 0) {
        for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
          uint16_t const setting = uint16_t(uint8_t(payload[at]) << 8 | uint8_t(payload[at + 1]));
          uint32_t const value = get32(payload, at + 2);
          // Before any WINDOW_UPDATE of the streams'.
          if (setting == 4) for (stream_t& st : streams) st.window += int64_t(value) - 65535;
          if (setting == 5) max_frame = value;
        }
        pending += frame(settings, ack, 0, {});
      } else if (type == ping && (flags & ack) == 0) {
        pending += frame(ping, ack, 0, payload);
      } else if (type == window_update && payload.size() == 4) {
        int64_t const more = get32(payload, 0) & 0x7fffffff;
        if (id == 0) connection_window += more;
        else if (i < n_streams) streams[i].window += more;
      } else if (type == goaway && payload.size() >= 8) {
        // The streams above the last one the server took were never
        // processed; those below it go on (the server closes once they end).
        uint32_t const last = get32(payload, 0) & 0x7fffffff;
        for (std::size_t s = 0; s < n_streams; ++s) {
          if (2 * s + 1 <= last || streams[s].ended) continue;
          out[s].refused = true;
          streams[s].ended = true;
        }
      } else if (i < n_streams && type == rst_stream) {
        constexpr uint32_t refused_stream = 7;
        (payload.size() == 4 && get32(payload, 0) == refused_stream ? out[i].refused : out[i].reset) = true;
        streams[i].ended = true;
      } else if (i < n_streams && type == headers && out[i].status == 0) {
        // ":status": indexed from the static table (0x88 to 0x8e), or a
        // literal of the indexed name.
        static constexpr int indexed[] = {200, 204, 206, 304, 400, 404, 500};
        if (!payload.empty() && uint8_t(payload[0]) >= 0x88 && uint8_t(payload[0]) <= 0x8e)
          out[i].status = indexed[uint8_t(payload[0]) - 0x88];
        else if (payload.size() >= 5 && (payload[0] & 0x0f) == 8 && payload[1] == 3)
          out[i].status = std::atoi(payload.substr(2, 3).c_str());
        out[i].body_sent_at_status = streams[i].body_at;
      } else if (i < n_streams && type == data_frame) {
        out[i].body += payload;
        if (i == 0 && out[i].body.size() >= first.leave_after) return out;
        if (!all_sent()) out[i].received_while_sending += payload.size();
        if (!granted) {
          streams[i].ungranted += length;
          connection_ungranted += length;
        } else if (length > 0 && first.take_answer) {
          pending += frame(window_update, 0, 0, u32(uint32_t(length)));
          if ((flags & end_stream) == 0) pending += frame(window_update, 0, id, u32(uint32_t(length)));
        }
      }
      if (i < n_streams && (type == data_frame || type == headers) && (flags & end_stream) != 0) {
        out[i].complete = true;
        streams[i].ended = true;
      }
    }
    if (closed) {
      for (std::size_t s = 0; s < n_streams; ++s) out[s].cut = !streams[s].ended;
      return out;
    }
    if (std::all_of(streams.begin(), streams.end(), [](stream_t const& st) { return st.ended; }) &&
        (!first.keep_sending_after_answer || all_sent()))
      return out;
    if (progress) {
      last_progress = std::chrono::steady_clock::now();
      continue;
    }
    if (first.leave_when && first.leave_when()) return out;
    // Held back by its own pace, the client is not idle.
    if (paced(first.read_rate, start, answer_read, 1) == 0) {
      last_progress = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(first.idle_seconds)) return out;
    connection.wait(!pending.empty() && !write_failed, 100);
  }
}

// One request over HTTP/2, as above.
inline send_first_answer_t send_first_http2(uint16_t port, bool tls, raw_request_t const& r) {
  return send_first_http2_streams(port, tls, {r}).at(0);
}

// The body of an HTTP/1.1 answer, its chunked framing undone, as far as it
// came, and whether its last chunk came.
struct chunked_body_t {
  std::string bytes;
  bool ended = false;
};

inline chunked_body_t dechunked(std::string const& answer) {
  chunked_body_t body;
  std::size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return body;
  at += 4;
  for (;;) {
    std::size_t const line_end = answer.find("\r\n", at);
    if (line_end == std::string::npos || line_end == at) return body;
    std::size_t const size = std::stoul(answer.substr(at, line_end - at), nullptr, 16);
    if (size == 0) {
      body.ended = true;
      return body;
    }
    body.bytes += answer.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
    if (at > answer.size()) return body;
  }
}

inline bool http1_answer_ended(std::string const& answer, bool closed) {
  std::size_t const head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head = answer.substr(0, head_end + 2);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) return dechunked(answer).ended;
  std::size_t const length_at = head.find("\r\ncontent-length: ");
  if (length_at != std::string::npos)
    return answer.size() - head_end - 4 >= std::stoull(head.substr(length_at + 18));
  return closed;
}

// The whole body of an HTTP/1.1 answer; "" when the last chunk is missing.
inline std::string dechunked_body(std::string const& answer) {
  chunked_body_t const body = dechunked(answer);
  return body.ended ? body.bytes : std::string();
}

}  // namespace orvex_test
