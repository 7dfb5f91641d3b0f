// Local HTTP peers for tests, on 127.0.0.1 only:
// - apache_server_t: the real Apache of the apache2 package, run in the
//   foreground (-X) from a private configuration in a temporary folder;
// - scripted_http_server_t: a thread that answers each request with the next
//   canned answer, for what a well-behaved server never sends;
// - virtual_http_server_t: a thread that serves one large resource made up
//   at run time (a few pieces over zeros), with or without Range support,
//   optionally slowly, counting what it sends; each connection on a thread
//   of its own, so that a client may hold one open and paused.
// Header-only, so that any test binary can use it.
#pragma once

#include "temp_dir.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <algorithm>
#include <utility>
#include <vector>

extern char** environ;

namespace orvex_test {

// A TCP socket bound to 127.0.0.1:port (0 for any free port), or -1.
inline int bind_loopback(uint16_t port) {
  int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int const one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A port on 127.0.0.1 that refuses connections: bound, so that nobody else
// takes it while it lives, but not listening.
class closed_port_t {
 public:
  closed_port_t() : fd_(bind_loopback(0)) {
    if (fd_ < 0) throw std::runtime_error("closed_port_t: no socket");
  }
  ~closed_port_t() { close(fd_); }
  closed_port_t(closed_port_t const&) = delete;
  closed_port_t& operator=(closed_port_t const&) = delete;

  uint16_t port() const { return local_port(fd_); }

 private:
  int fd_;
};

// Polls `condition` until it holds or `seconds` have passed; whether it held.
template <typename Condition>
bool wait_until(Condition condition, int seconds) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline bool port_accepts(uint16_t port) {
  int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool const ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

inline std::string read_text_file(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text_file(std::string const& path, std::string const& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Apache serves files as www-data when started as root: let it read them.
inline void make_world_readable(std::string const& folder) {
  namespace fs = std::filesystem;
  fs::permissions(folder, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                              fs::perms::group_exec,
                  fs::perm_options::add);
  for (auto const& entry : fs::recursive_directory_iterator(folder)) {
    fs::perms const add = entry.is_directory()
                              ? fs::perms::others_read | fs::perms::others_exec |
                                    fs::perms::group_read | fs::perms::group_exec
                              : fs::perms::others_read | fs::perms::group_read;
    fs::permissions(entry.path(), add, fs::perm_options::add);
  }
}

// A port for a server that binds it itself, other than the port 0 of
// bind_loopback(): one below the range the kernel hands out for port 0 and
// for outgoing connections, so that no connection or test peer of this
// machine takes it between choosing and binding. Only another test's
// server can hold it; that makes the start fail, and a start is tried
// again with other ports.
inline uint16_t server_port_candidate() {
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  unsigned low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  unsigned const last = std::clamp(low, 2048u, 65536u) - 1;
  unsigned const first = std::max(1024u, last > 16384 ? last - 16384 : 1024u);
  return static_cast<uint16_t>(std::uniform_int_distribution<unsigned>(first, last)(random));
}

// The real Apache serving `document_root` on 127.0.0.1:<port>.
//   apache_server_t apache(root, {"alias"}, "Redirect /old /new\n");
// Modules are names as in /usr/lib/apache2/modules/mod_<name>.so; mpm_event
// and authz_core are always loaded (a module from elsewhere goes into
// `extra_config` as its own LoadModule line). `environment` adds NAME=value
// entries to the child's environment. An `extra_config` made from a second
// port (second_port()) listens there too; both are chosen afresh for each
// try.
class apache_server_t {
 public:
  using config_maker_t = std::function<std::string(uint16_t second_port)>;

  apache_server_t(std::string document_root, std::vector<std::string> modules = {},
                  std::string extra_config = {}, std::vector<std::string> environment = {})
      : apache_server_t(std::move(document_root), std::move(modules),
                        config_maker_t([extra_config](uint16_t) { return extra_config; }), std::move(environment)) {}

  apache_server_t(std::string document_root, std::vector<std::string> modules, config_maker_t extra_config,
                  std::vector<std::string> environment)
      : document_root_(std::move(document_root)) {
    make_world_readable(document_root_);
    make_world_readable(dir_.path_);
    // Another test's server may hold a port chosen here: try others.
    for (int attempt = 0; attempt < 20 && pid_ <= 0; ++attempt) {
      port_ = server_port_candidate();
      do second_port_ = server_port_candidate(); while (second_port_ == port_);
      write_config(modules, extra_config(second_port_));
      start(environment);
    }
    if (pid_ <= 0) throw std::runtime_error("apache did not start:\n" + error_log());
  }

  ~apache_server_t() { stop(); }
  apache_server_t(apache_server_t const&) = delete;
  apache_server_t& operator=(apache_server_t const&) = delete;

  std::string url(std::string const& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string error_log() const { return read_text_file(dir_.file("error.log")); }
  uint16_t port() const { return port_; }
  uint16_t second_port() const { return second_port_; }
  std::string const& folder() const { return dir_.path_; }

  // Ends the child by its process id and waits for it.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  void write_config(std::vector<std::string> const& modules, std::string const& extra) {
    std::string const dir = dir_.path_;
    std::ostringstream conf;
    conf << "ServerRoot \"" << dir << "\"\n"
         << "PidFile \"" << dir << "/apache.pid\"\n"
         << "DefaultRuntimeDir \"" << dir << "\"\n"
         << "Mutex file:" << dir << " default\n"
         << "ErrorLog \"" << dir << "/error.log\"\n"
         << "LogLevel info\n"
         << "Listen 127.0.0.1:" << port_ << "\n"
         << "ServerName 127.0.0.1\n";
    std::vector<std::string> all = {"mpm_event", "authz_core"};
    all.insert(all.end(), modules.begin(), modules.end());
    for (auto const& m : all)
      conf << "LoadModule " << m << "_module /usr/lib/apache2/modules/mod_" << m << ".so\n";
    if (geteuid() == 0) conf << "User www-data\nGroup www-data\n";
    conf << "DocumentRoot \"" << document_root_ << "\"\n"
         << "<Directory \"" << document_root_ << "\">\n  Require all granted\n</Directory>\n"
         << extra;
    write_text_file(dir + "/apache.conf", conf.str());
  }

  void start(std::vector<std::string> const& environment) {
    std::string const conf = dir_.file("apache.conf");
    std::string const pid_file = dir_.file("apache.pid");
    std::filesystem::remove(pid_file);
    std::vector<std::string> args = {"/usr/sbin/apache2", "-X", "-f", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return;
    // Apache writes its process id once it has bound every port it listens
    // on; until then, whatever answers on a port may be another server.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;  // it gave up (port taken, bad config)
      std::string const written = read_text_file(pid_file);
      if (!written.empty() && written.back() == '\n' && std::atol(written.c_str()) == pid && port_accepts(port_)) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  std::string document_root_;
  temp_dir_t dir_;
  uint16_t port_ = 0;
  uint16_t second_port_ = 0;
  pid_t pid_ = -1;
};

// A listening socket on 127.0.0.1 and the thread that serves it. A server
// calls start() at the end of its constructor and stop() at the start of
// its destructor, so that the thread never sees a half-made object.
class loopback_server_t {
 public:
  loopback_server_t(loopback_server_t const&) = delete;
  loopback_server_t& operator=(loopback_server_t const&) = delete;

  std::string url(std::string const& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  uint16_t port() const { return port_; }

 protected:
  explicit loopback_server_t(std::string const& name) {
    listen_fd_ = bind_loopback(0);
    if (listen_fd_ < 0 || listen(listen_fd_, 8) != 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0)
      throw std::runtime_error(name + ": no socket");
    port_ = local_port(listen_fd_);
  }
  virtual ~loopback_server_t() {
    stop();
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
  }

  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    if (!thread_.joinable()) return;
    char const byte = 0;
    (void)!write(stop_pipe_[1], &byte, 1);
    thread_.join();
  }
  // Serves until the stop pipe is readable.
  virtual void run() = 0;

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

// One canned answer: its bytes are sent as they are, then the connection is
// closed unless `keep_open`.
struct scripted_answer_t {
  std::string bytes;
  bool keep_open = false;
};

// Answers the requests it receives, on any connection, with the canned
// answers in order; once they are used up it closes every connection. Each
// request (head and body) is recorded.
class scripted_http_server_t final : public loopback_server_t {
 public:
  explicit scripted_http_server_t(std::vector<scripted_answer_t> answers)
      : loopback_server_t("scripted_http_server_t"), answers_(answers.begin(), answers.end()) {
    start();
  }
  ~scripted_http_server_t() override { stop(); }

  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // A complete answer with a Content-Length of the body's size.
  static std::string answer(std::string const& status_line, std::string const& headers,
                            std::string const& body) {
    return status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

 private:
  // Waits until fd is readable or the server stops; false when stopping,
  // or after `idle_ms` without a byte (a kept connection its client has
  // left for a new one), unless that is -1.
  bool wait_readable(int fd, int idle_ms = 5000) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
      int const n = poll(fds, 2, idle_ms);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && (fds[1].revents & POLLIN) == 0 && fds[0].revents != 0;
    }
  }

  // Takes connections until stopped, however long a test takes to come.
  void run() override {
    while (wait_readable(listen_fd_, -1)) {
      int const fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      close(fd);
    }
  }

  static void send_all(int fd, std::string const& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t const n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  static std::string header_value(std::string const& head, std::string name) {
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t const at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    std::size_t first = at + name.size() + 3;
    while (first < head.size() && head[first] == ' ') ++first;
    return head.substr(first, head.find("\r\n", first) - first);
  }

  // Requests on one connection, until the peer closes or an answer closes it.
  void serve(int fd) {
    std::string pending;
    for (;;) {
      std::size_t head_end;
      while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!receive(fd, pending)) return;
      }
      std::string request = pending.substr(0, head_end + 4);
      pending.erase(0, head_end + 4);
      if (header_value(request, "Expect") == "100-continue") send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      std::string const length = header_value(request, "Content-Length");
      std::size_t const body_size = length.empty() ? 0 : std::stoul(length);
      while (pending.size() < body_size) {
        if (!receive(fd, pending)) return;
      }
      request += pending.substr(0, body_size);
      pending.erase(0, body_size);

      scripted_answer_t answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        if (answers_.empty()) return;
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
      send_all(fd, answer.bytes);
      if (!answer.keep_open) return;
    }
  }

  bool receive(int fd, std::string& pending) {
    if (!wait_readable(fd)) return false;
    char buffer[16384];
    ssize_t const n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  std::deque<scripted_answer_t> answers_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Bytes asked for more than once among the ranges [first, last] of the
// requests an origin received.
inline uint64_t bytes_asked_twice(std::vector<std::pair<uint64_t, uint64_t>> asked) {
  std::sort(asked.begin(), asked.end());
  uint64_t twice = 0;
  uint64_t covered_to = 0;  // one past the last byte asked so far
  for (auto const& [first, last] : asked) {
    if (first < covered_to) twice += std::min(last + 1, covered_to) - first;
    covered_to = std::max(covered_to, last + 1);
  }
  return twice;
}

// One resource of `size` bytes at every path: zeros, with `pieces` (offset,
// bytes) laid over them, so that a file of gigabytes costs nothing to hold.
// GET with "Range: bytes=a-b", "bytes=a-" or "bytes=-n" is answered 206 when
// `ranges`, else always 200 with the whole body; keep-alive.
// answer_in_blocks(b) widens each 206 to whole blocks of b bytes, as a block
// cache answers; announce_total(t) gives t as the total of each 206, and a
// range past the real end then comes back empty; announce_total_text(text)
// writes `text` in place of the total ("*", or a malformed one). With `rate` not 0 the body
// leaves at about that many bytes a second. Counts the body bytes sent and
// the connections open and accepted, each before the client can see what it
// counts: a count read once the client has its bytes, its answer or the
// connection's end includes them. cut_next_answer(n) closes the connection after the
// first n body bytes of the next answer; pace_after(n) lets the first n body
// bytes of every answer leave at once, and only the rest at the rate.
// asked() lists the byte range each request asked for, [first, last], as
// its Range header says (the whole resource without one), whether or not
// the answer honours it.
// send_without_length(framing) makes each whole answer (200) carry no
// Content-Length: close-delimited or chunked. send_in_slices(sizes, pause)
// sends each body in slices of those sizes in turn, each after a pause, so
// that a client meets the body in pieces that end where the test chooses.
class virtual_http_server_t final : public loopback_server_t {
 public:
  enum class framing_t { length, close, chunked };

  struct piece_t {
    uint64_t offset;
    std::string bytes;
  };

  virtual_http_server_t(uint64_t size, std::vector<piece_t> pieces, bool ranges, uint64_t rate = 0)
      : loopback_server_t("virtual_http_server_t"), size_(size), pieces_(std::move(pieces)), ranges_(ranges),
        rate_(rate) {
    start();
  }
  ~virtual_http_server_t() override { stop(); }

  uint64_t bytes_sent() const { return bytes_sent_; }
  int open_connections() const { return open_connections_; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  std::vector<std::pair<uint64_t, uint64_t>> asked() const {
    std::lock_guard<std::mutex> const lock(asked_mutex_);
    return asked_;
  }
  void answer_in_blocks(uint64_t block) { block_ = block; }
  void announce_total(uint64_t total) { total_ = total; }
  void announce_total_text(std::string text) {
    std::lock_guard<std::mutex> const lock(total_text_mutex_);
    total_text_ = std::move(text);
  }
  void cut_next_answer(uint64_t body_bytes) { cut_ = body_bytes; }
  void pace_after(uint64_t body_bytes) { unpaced_ = body_bytes; }
  void send_without_length(framing_t framing) { framing_ = framing; }
  void send_in_slices(std::vector<std::size_t> sizes, std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> const lock(slices_mutex_);
    slices_ = std::move(sizes);
    slice_pause_ = pause;
  }

  // The bytes [offset, offset + n) of the resource.
  std::string content(uint64_t offset, std::size_t n) const {
    std::string out(n, '\0');
    for (auto const& p : pieces_) {
      uint64_t const first = std::max(offset, p.offset);
      uint64_t const last = std::min(offset + n, p.offset + p.bytes.size());
      if (first < last) out.replace(first - offset, last - first, p.bytes, first - p.offset, last - first);
    }
    return out;
  }

 private:
  // Waits until fd is ready for `events` or the server stops; false when stopping.
  bool wait_for(int fd, short events) {
    pollfd fds[2] = {{fd, events, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
      int const n = poll(fds, 2, 1000);
      if (n < 0 && errno == EINTR) continue;
      if (fds[1].revents & POLLIN) return false;
      if (n > 0) return true;
    }
  }

  void run() override {
    std::vector<std::thread> connections;
    while (wait_for(listen_fd_, POLLIN)) {
      int const fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Header and body leave in separate sends: without this, each answer
      // waits for the peer's delayed acknowledgement.
      int const one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++open_connections_;
      ++connections_;
      connections.emplace_back([this, fd] {
        serve(fd);
        // Lowered before the close, so that a client that sees the end
        // finds the connection gone from the count.
        --open_connections_;
        close(fd);
      });
    }
    // The stop pipe stays readable: every connection ends too.
    for (auto& c : connections) c.join();
  }

  void serve(int fd) {
    std::string pending;
    for (;;) {
      std::size_t head_end;
      while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!wait_for(fd, POLLIN)) return;
        char buffer[4096];
        ssize_t const n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, std::size_t(n));
      }
      std::string const head = pending.substr(0, head_end);
      pending.erase(0, head_end + 4);
      ++requests_;
      uint64_t first = 0;
      uint64_t last = size_ - 1;
      bool partial = false;
      std::string const range_header = "\r\nRange: bytes=";
      std::size_t const range = head.find(range_header);
      // What the request asked for, [first, last] within the resource.
      if (range != std::string::npos) {
        char const* text = head.c_str() + range + range_header.size();
        char* end = nullptr;
        if (*text == '-') {
          first = size_ - std::min<uint64_t>(std::strtoull(text + 1, nullptr, 10), size_);
        } else {
          first = std::strtoull(text, &end, 10);
          if (*end == '-' && std::isdigit(static_cast<unsigned char>(end[1])))
            last = std::min<uint64_t>(std::strtoull(end + 1, nullptr, 10), size_ - 1);
        }
      }
      {
        std::lock_guard<std::mutex> const lock(asked_mutex_);
        asked_.emplace_back(first, last);
      }
      if (!ranges_ || range == std::string::npos) {
        first = 0;
        last = size_ - 1;
      } else {
        if (uint64_t const block = block_; block != 0) {
          first -= first % block;
          last = std::min(last - last % block + block - 1, size_ - 1);
        }
        partial = true;
      }
      std::string total = std::to_string(total_ != 0 ? total_.load() : size_);
      {
        std::lock_guard<std::mutex> const lock(total_text_mutex_);
        if (!total_text_.empty()) total = total_text_;
      }
      // Past the real end: first > last, and nothing is sent.
      uint64_t const length = first <= last ? last - first + 1 : 0;
      std::string answer = partial ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) +
                                         "-" + std::to_string(last) + "/" + total + "\r\n"
                                   : std::string("HTTP/1.1 200 OK\r\n");
      framing_t const framing = partial ? framing_t::length : framing_.load();
      if (framing == framing_t::length) answer += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
      else if (framing == framing_t::close) answer += "Connection: close\r\n\r\n";
      else answer += "Transfer-Encoding: chunked\r\n\r\n";
      if (!send_all(fd, answer)) return;
      auto const send_body = [&](std::string const& bytes) {
        if (framing != framing_t::chunked) return send_counted(fd, bytes);
        std::ostringstream size;
        size << std::hex << bytes.size();
        return send_all(fd, size.str() + "\r\n") && send_counted(fd, bytes) && send_all(fd, "\r\n");
      };
      uint64_t const cut = cut_.exchange(UINT64_MAX);
      uint64_t const end = cut < length ? first + cut : first + length;
      // Slices of a tenth of the rate, ten a second, when paced.
      uint64_t const paced_from = rate_ == 0 ? end : first + std::min<uint64_t>(unpaced_, end - first);
      std::vector<std::size_t> slices;
      int slice_pause_ms = 0;
      {
        std::lock_guard<std::mutex> const lock(slices_mutex_);
        slices = slices_;
        slice_pause_ms = static_cast<int>(slice_pause_.count());
      }
      for (uint64_t at = first, sliced = 0; at < end;) {
        bool const paced = at >= paced_from;
        std::size_t slice = paced ? std::max<std::size_t>(rate_ / 10, 1) : 65536;
        if (!slices.empty()) slice = slices[sliced++ % slices.size()];
        std::size_t const n = static_cast<std::size_t>(std::min<uint64_t>(slice, (paced ? end : paced_from) - at));
        if (!send_body(content(at, n))) return;
        at += n;
        if (paced || !slices.empty()) {
          pollfd stop = {stop_pipe_[0], POLLIN, 0};
          if (poll(&stop, 1, paced ? 100 : slice_pause_ms) > 0) return;
        }
      }
      if (end != first + length || framing == framing_t::close) return;
      if (framing == framing_t::chunked && !send_all(fd, "0\r\n\r\n")) return;
    }
  }

  bool send_all(int fd, std::string const& bytes, std::size_t* sent_out = nullptr) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      if (!wait_for(fd, POLLOUT)) break;
      ssize_t const n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (sent_out != nullptr) *sent_out = sent;
    return sent == bytes.size();
  }

  // Body bytes are counted before they leave, so that a client that has
  // read them never finds them missing from the count; what could not be
  // handed over is taken back before the connection counts as closed.
  bool send_counted(int fd, std::string const& bytes) {
    bytes_sent_ += bytes.size();
    std::size_t sent = 0;
    bool const ok = send_all(fd, bytes, &sent);
    bytes_sent_ -= bytes.size() - sent;
    return ok;
  }

  uint64_t size_;
  std::vector<piece_t> pieces_;
  bool ranges_;
  uint64_t rate_;
  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<int> open_connections_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  mutable std::mutex asked_mutex_;
  std::vector<std::pair<uint64_t, uint64_t>> asked_;
  std::atomic<uint64_t> block_{0};
  std::atomic<uint64_t> total_{0};
  std::mutex total_text_mutex_;
  std::string total_text_;
  std::atomic<uint64_t> cut_{UINT64_MAX};
  std::atomic<uint64_t> unpaced_{0};
  std::atomic<framing_t> framing_{framing_t::length};
  std::mutex slices_mutex_;
  std::vector<std::size_t> slices_;
  std::chrono::milliseconds slice_pause_{0};
};

}  // namespace orvex_test
