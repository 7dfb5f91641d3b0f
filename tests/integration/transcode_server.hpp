// A private Apache with the transcode module loaded, for the tests that
// drive the whole system through HTTP, and curl as their client.
#pragma once

#include "http_test_servers.hpp"
#include "independent_readers.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvex_test {

inline std::string module_path() {
  return std::string(ORVEX_BINARY_DIR) + "/mod_quellar_transcode/mod_quellar_transcode.so";
}

// A folder the server's user can read, made once per process and removed at
// exit, holding a copy of the fixtures and of the software media runtime.
// Apache started as root serves as www-data, and a checkout may sit in a
// folder only its owner can enter (one made by mktemp -d).
inline std::string const& served_folder() {
  struct folder_t {
    temp_dir_t dir;
    std::string path = dir.path_;
    folder_t() {
      namespace fs = std::filesystem;
      fs::copy(ORVEX_FIXTURES_DIR, dir.file("fixtures"), fs::copy_options::recursive);
      fs::create_directory(dir.file("runtime"));
      fs::copy_file(std::string(ORVEX_BINARY_DIR) + "/mfxsw/libmfxsw64.so.1", dir.file("runtime/libmfxsw64.so.1"));
      make_world_readable(dir.path_);
    }
  };
  static folder_t const folder;
  return folder.path;
}

// A fixture as the server's user can read it.
inline std::string served_fixture(std::string const& name) { return served_folder() + "/fixtures/" + name; }

// The environment under which the Media SDK dispatcher loads our software
// runtime; it must be the server process's own.
inline std::vector<std::string> media_runtime_environment() {
  return {"INTEL_MEDIA_RUNTIME=MSDK", "LD_LIBRARY_PATH=" + served_folder() + "/runtime"};
}

// ffmpeg, quiet and overwriting, for media made at test time; true when it
// succeeded.
inline bool run_ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  return run_command(args).status == 0;
}

inline std::vector<std::string> joined(std::vector<std::string> a, std::vector<std::string> const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A self-signed certificate for 127.0.0.1, made once per process with the
// openssl command: {certificate file, key file}.
inline std::pair<std::string, std::string> const& test_certificate() {
  struct keys_t {
    temp_dir_t dir;
    std::pair<std::string, std::string> files{dir.file("cert.pem"), dir.file("key.pem")};
    keys_t() {
      command_result_t const made =
          run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-addext",
                       "basicConstraints=critical,CA:FALSE", "-days", "2",
                       "-keyout", files.second, "-out", files.first});
      if (made.status != 0) throw std::runtime_error("openssl req failed:\n" + made.output);
    }
  };
  static keys_t const keys;
  return keys.files;
}

// What the server logs: the suite's usual level, which shows the module's
// trace lines, or Apache's own default, which is what users run and the
// only level that shows what a user's log holds.
inline char const verbose_log_level[] = "info quellar_transcode:trace1";
inline char const default_log_level[] = "warn";

// Apache serving `root`, with TqvHandleTranscode On for /t and whatever
// `locations` adds; `environment` adds NAME=value entries to the server's;
// `log_level` is the server's LogLevel.
// It speaks HTTP/1.1 and h2c (also with prior knowledge) on url(), and TLS
// with HTTP/1.1 or h2 (by ALPN) on tls_url(); each request's status is in
// access_log().
class transcode_server_t {
 public:
  explicit transcode_server_t(std::string const& root, std::string const& locations = {},
                              std::vector<std::string> const& environment = {},
                              std::string const& log_level = verbose_log_level)
      : apache_(root, {"socache_shmcb", "ssl", "http2"},
                [&locations, &log_level](uint16_t tls_port) {
                  return "LoadModule quellar_transcode_module " + module_path() + "\nLogLevel " + log_level +
                         "\n"
                         // Each request's final status, its protocol and method, in ServerRoot.
                         "LogFormat \"%>s %H %m %U\" transcode_status\nCustomLog access.log transcode_status\n"
                         "Protocols h2 h2c http/1.1\n"
                         "Listen 127.0.0.1:" + std::to_string(tls_port) + "\n"
                         "<VirtualHost 127.0.0.1:" + std::to_string(tls_port) + ">\n"
                         "  ServerName 127.0.0.1\n  SSLEngine on\n  SSLCertificateFile " + test_certificate().first +
                         "\n  SSLCertificateKeyFile " + test_certificate().second + "\n</VirtualHost>\n"
                         "<Location /t>\n  TqvHandleTranscode On\n  LimitRequestBody 0\n</Location>\n" +
                         locations;
                },
                joined(media_runtime_environment(), environment)) {
    // The port takes connections before the server has finished starting:
    // once it has answered a request, its start-up lines are all in the log,
    // and a test that measures what a request adds sees only that.
    run_command({"curl", "-s", "-o", "/dev/null", url("/")});
  }

  std::string url(std::string const& path) const { return apache_.url(path); }
  std::string tls_url(std::string const& path) const {
    return "https://127.0.0.1:" + std::to_string(tls_port()) + path;
  }
  uint16_t tls_port() const { return apache_.second_port(); }
  std::string error_log() const { return apache_.error_log(); }
  // A line per request that ended: "<status> <protocol> <method> <path>".
  std::string access_log() const { return read_text_file(apache_.folder() + "/access.log"); }

  // The bytes the server's process has read so far, from files and sockets
  // alike (rchar of /proc/<pid>/io): what a request reads is the difference.
  uint64_t bytes_read() const {
    std::string const pid = read_text_file(apache_.folder() + "/apache.pid");
    std::istringstream io(read_text_file("/proc/" + std::to_string(std::stol(pid)) + "/io"));
    for (std::string name; io >> name;) {
      uint64_t value = 0;
      io >> value;
      if (name == "rchar:") return value;
    }
    throw std::runtime_error("no rchar in /proc/" + pid + "/io");
  }

  apache_server_t apache_;
};

// Watches a server's error log, from its first `from` bytes on, for a line
// holding `text`, and keeps when it showed: the moment a failure happened,
// for tests that bound the wait from it to its effect rather than the job's
// work before it.
class log_watch_t {
 public:
  using clock = std::chrono::steady_clock;

  log_watch_t(transcode_server_t const* server, std::size_t from, std::string text)
      : file_(server->apache_.folder() + "/error.log"), from_(from), text_(std::move(text)), thread_([this] {
          for (; !stop_; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
            std::ifstream log(file_, std::ios::binary);
            log.seekg(std::streamoff(from_));
            std::string const tail((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            if (tail.find(text_) != std::string::npos) {
              seen_ = clock::now();
              return;
            }
          }
        }) {}
  ~log_watch_t() { stop(); }
  log_watch_t(log_watch_t const&) = delete;
  log_watch_t& operator=(log_watch_t const&) = delete;

  // The seconds from `event`, or from the line showing when that came
  // later, to now.
  double seconds_since_later_of(clock::time_point event) {
    clock::time_point const now = clock::now();
    stop();
    return std::chrono::duration<double>(now - std::max(event, seen_)).count();
  }

 private:
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::string const file_;
  std::size_t const from_;
  std::string const text_;
  std::atomic<bool> stop_{false};
  clock::time_point seen_{};
  std::thread thread_;
};


// The ways a client reaches the server, each with the curl arguments that
// choose it: HTTP/1.1, HTTP/1.1 over TLS, h2c with prior knowledge, h2 over
// TLS.
struct transport_t {
  char const* name;
  bool tls;
  std::vector<std::string> curl_args;
  char const* protocol;  // as the answer's status line names it

  std::string url(transcode_server_t const& server, std::string const& path) const {
    return tls ? server.tls_url(path) : server.url(path);
  }
};

inline std::vector<transport_t> const& transports() {
  static std::vector<transport_t> const all = {
      {"http/1.1", false, {"--http1.1"}, "HTTP/1.1"},
      {"https/1.1", true, {"--http1.1", "-k"}, "HTTP/1.1"},
      {"h2c", false, {"--http2-prior-knowledge"}, "HTTP/2"},
      {"h2", true, {"--http2", "-k"}, "HTTP/2"},
  };
  return all;
}

// A URL or path as one token of a pipeline description (which travels in one
// path segment): "/" written "~s", the grammar's own characters escaped.
inline std::string description_token(std::string const& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '/': out += "~s"; break;
      case '(': case ')': case ',': case '~': out += '~'; out += c; break;
      default: out += c;
    }
  }
  return out;
}

struct http_answer_t {
  int curl_status = -1;  // curl's exit status: 18 for a transfer cut short
  std::string protocol;  // of the last status line: "HTTP/1.1", "HTTP/2"
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request with curl; `extra` adds arguments (a method, a body).
inline http_answer_t curl(std::string const& url, std::vector<std::string> const& extra = {}) {
  temp_dir_t dir;
  std::vector<std::string> argv = {"curl", "-s", "-g", "-D", dir.file("head"), "-o", dir.file("body")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  http_answer_t answer;
  answer.curl_status = run_command(argv).status;
  std::istringstream head(read_text_file(dir.file("head")));
  for (std::string line; std::getline(head, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      answer.headers.clear();
      std::size_t const space = line.find(' ');
      answer.protocol = line.substr(0, space);
      if (space != std::string::npos) answer.status = std::atoi(line.c_str() + space + 1);
      continue;
    }
    std::size_t const colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t value = colon + 1;
    while (value < line.size() && line[value] == ' ') ++value;
    answer.headers[name] = line.substr(value);
  }
  answer.body = read_text_file(dir.file("body"));
  return answer;
}

}  // namespace orvex_test
