// The raw clients against a scripted server on a local socket, which writes
// its answer's bytes, closes its side at once and then takes whatever the
// client sends until the client closes: an answer whose end comes with the
// close is whole, one the close finds unended is cut, and streams refused
// or reset are told apart from both.
#include "send_first_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvex_test::raw_request_t;
using orvex_test::send_first_answer_t;

class scripted_server_t {
 public:
  explicit scripted_server_t(std::string script) : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      int const fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      for (std::size_t at = 0; at < script.size();) {
        ssize_t const n = send(fd, script.data() + at, script.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += std::size_t(n);
      }
      shutdown(fd, SHUT_WR);
      closed_ = true;
      // Reading on until the client closes: no byte of its left unread, so
      // the close reaches it as an end, never as a reset.
      char buffer[65536];
      for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 30000) == 1 && recv(fd, buffer, sizeof buffer, 0) > 0;) {
      }
      close(fd);
    });
  }
  ~scripted_server_t() {
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  scripted_server_t(scripted_server_t const&) = delete;
  scripted_server_t& operator=(scripted_server_t const&) = delete;

  uint16_t port() const { return port_; }
  // Waits (30 s at most) until the server has sent its script and closed its
  // side: a client held until then finds the answer and the close together.
  bool closed() const {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!closed_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return closed_;
  }

 private:
  int listener_;
  uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

std::string frame(uint8_t type, uint8_t flags, uint32_t id, std::string const& payload) {
  std::size_t const n = payload.size();
  return std::string{char(n >> 16), char(n >> 8), char(n), char(type), char(flags),
                     char(id >> 24), char(id >> 16), char(id >> 8), char(id)} + payload;
}
std::string u32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

constexpr uint8_t end_stream = 1, end_headers = 4;
std::string status_200(uint32_t id) { return frame(1, end_headers, id, "\x88"); }  // :status 200, indexed
std::string data(uint32_t id, std::size_t n, bool last) { return frame(0, last ? end_stream : 0, id, std::string(n, 'x')); }
std::string goaway(uint32_t last) { return frame(7, 0, 0, u32(last) + u32(0)); }
std::string rst(uint32_t id, uint32_t code) { return frame(3, 0, id, u32(code)); }

TEST(send_first_client_test, http2_streams_that_the_close_finds_ended_are_whole_and_the_others_cut) {
  struct row_t {
    char const* name;
    std::string script;
    std::vector<std::string> outcomes;  // one a stream
    std::vector<std::size_t> bytes;
  } const rows[] = {
      {"END_STREAM with the close", status_200(1) + data(1, 5000, false) + data(1, 3000, true), {"whole"}, {8000}},
      {"the close amid the stream", status_200(1) + data(1, 5000, false) + data(1, 3000, false),
       {"cut by the close"}, {8000}},
      {"the close amid a frame", status_200(1) + data(1, 5000, false) + data(1, 3000, true).substr(0, 1009),
       {"cut by the close"}, {5000}},
      {"GOAWAY: the stream at its last id whole, the one above refused",
       goaway(1) + status_200(1) + data(1, 4000, true), {"whole", "refused"}, {4000, 0}},
      {"GOAWAY: a stream at its last id unended", goaway(3) + status_200(1) + data(1, 4000, true) + status_200(3) +
       data(3, 1000, false), {"whole", "cut by the close"}, {4000, 1000}},
      {"streams reset, as refused and as cancelled", rst(1, 7) + status_200(3) + data(3, 100, false) + rst(3, 8),
       {"refused", "reset"}, {0, 100}},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    scripted_server_t server(row.script);
    ASSERT_NE(server.port(), 0);
    // POSTs whose bodies wait until the server has closed, so that the
    // answer's last frames and the close arrive in one read.
    std::vector<raw_request_t> requests;
    for (std::size_t i = 0; i < row.outcomes.size(); ++i) {
      requests.emplace_back("/t", std::string(100, 'b'));
      requests.back().pause_body_after = 0;
      requests.back().resume_body_when = [&server] { return server.closed(); };
      requests.back().idle_seconds = 30;
    }
    std::vector<send_first_answer_t> const answers =
        orvex_test::send_first_http2_streams(server.port(), false, requests);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(orvex_test::outcome(answers[i]), row.outcomes[i]);
      EXPECT_EQ(answers[i].body.size(), row.bytes[i]);
      EXPECT_EQ(answers[i].status, row.bytes[i] > 0 ? 200 : 0);
    }
  }
}

TEST(send_first_client_test, http1_answers_end_as_their_framing_says_not_at_the_close) {
  std::string const head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  struct row_t {
    char const* name;
    std::string script;
    char const* outcome;
  } const rows[] = {
      {"last chunk", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "whole"},
      {"no last chunk", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "cut by the close"},
      {"all of its length", head + "Content-Length: 5\r\n\r\nhello", "whole"},
      {"short of its length", head + "Content-Length: 9\r\n\r\nhello", "cut by the close"},
      {"no length: ends at the close", head + "\r\nhello", "whole"},
      {"no head", "HTTP/1.1 200 OK\r\n", "cut by the close"},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    scripted_server_t server(row.script);
    ASSERT_NE(server.port(), 0);
    send_first_answer_t const a = orvex_test::send_first_http1(server.port(), false, raw_request_t("/t"));
    EXPECT_EQ(orvex_test::outcome(a), row.outcome);
    EXPECT_EQ(a.status, 200);
  }
}

}  // namespace
