// A browser as the client: Debian's headless Chromium loads a page from the
// server over h2 (TLS), POSTs a 20 MB input (or one of some 100 MB) to a transcode URL with fetch,
// alone or while a GET of another transcode answer runs, and plays the
// POST's answer with Media Source Extensions. The page reports what it saw
// as the query of a GET of /report, which the test reads from the server's
// log: each answer whole (its bytes and SHA-256 those of curl's answer over
// HTTP/1.1), every picture decoded, none corrupted, played to the end. The
// server's log shows every request over h2 and, with the GET, both running
// at once. Which connection carried which request is the browser's choice
// (it may open another and close the page's at any time), so it is shown
// and never judged. On a server with a short Timeout and on one with
// Apache's default.
#include "transcode_server.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;
using steady = std::chrono::steady_clock;

// The chromium launcher on PATH, or "" when it is not installed.
std::string chromium_path() {
  char const* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string const candidate = folder + "/chromium";
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// base64(SHA-256(SubjectPublicKeyInfo)) of a PEM certificate: what
// --ignore-certificate-errors-spki-list trusts, and only that key.
std::string spki_hash(std::string const& certificate_file) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(certificate_file.c_str(), "r"), std::fclose);
  if (!file) return {};
  std::unique_ptr<X509, void (*)(X509*)> certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  if (!certificate) return {};
  unsigned char* der = nullptr;
  int const length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate.get()), &der);
  if (length <= 0) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digest_length = 0;
  EVP_Digest(der, std::size_t(length), digest, &digest_length, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  unsigned char text[4 * EVP_MAX_MD_SIZE / 3 + 4];
  int const text_length = EVP_EncodeBlock(text, digest, int(digest_length));
  return std::string(reinterpret_cast<char*>(text), std::size_t(text_length));
}

std::string sha256_hex(std::string const& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string text;
  char two[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    text += two;
  }
  return text;
}

// "a%20b+c" as "a b c".
std::string url_decoded(std::string const& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(uint8_t(text[i + 1])) &&
               std::isxdigit(uint8_t(text[i + 2]))) {
      out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

using report_t = std::map<std::string, std::string>;

// The fields of a query "a=1&b=x%20y".
report_t query_fields(std::string const& query) {
  report_t fields;
  std::istringstream pairs(query);
  for (std::string pair; std::getline(pairs, pair, '&');) {
    std::size_t const equals = pair.find('=');
    if (equals == std::string::npos) continue;
    fields[url_decoded(pair.substr(0, equals))] = url_decoded(pair.substr(equals + 1));
  }
  return fields;
}

std::string describe(report_t const& report) {
  std::string text;
  for (auto const& [name, value] : report) text += "  " + name + "=" + value + "\n";
  return text;
}

// Headless Chromium showing one page, in a fresh profile, with no way off
// this machine: every host name but 127.0.0.1 fails to resolve, and the
// services that would call out are off. It trusts the test server's key
// alone. Ended by its process id (its helpers are in its process group).
class chromium_t {
 public:
  chromium_t(std::string const& url, std::string const& trusted_key) {
    std::filesystem::create_directory(dir_.file("profile"));
    std::vector<std::string> args = {
        chromium_path(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + dir_.file("profile"), "--ignore-certificate-errors-spki-list=" + trusted_key,
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--no-proxy-server", "--no-pings",
        "--disable-breakpad", "--disable-domain-reliability", "--disable-client-side-phishing-detection",
        "--disable-default-apps", "--disable-extensions", "--metrics-recording-only",
        "--disable-features=OptimizationHints,Translate,MediaRouter,AutofillServerCommunication",
        // A page in the background may have its media suspended or its
        // timers slowed: this one must decode every picture.
        "--disable-background-media-suspend", "--disable-renderer-backgrounding",
        "--disable-background-timer-throttling", "--autoplay-policy=no-user-gesture-required", url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    env.push_back("HOME=" + dir_.path_);  // nothing it keeps lands in the user's home
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, dir_.file("output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~chromium_t() { stop(); }
  chromium_t(chromium_t const&) = delete;
  chromium_t& operator=(chromium_t const&) = delete;

  bool started() const { return pid_ > 0; }
  bool running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, &status_, WNOHANG) != pid_) return true;
    pid_ = -pid_;  // its group, whose helpers may linger, is still ours to end
    return false;
  }
  std::string output() const { return orvex_test::read_text_file(dir_.file("output")); }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      auto const deadline = steady::now() + std::chrono::seconds(20);
      while (running() && steady::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        pid_ = -pid_;
      }
    }
    // Helpers left behind by the browser: its group, named by its id.
    if (pid_ < -1) {
      kill(pid_, SIGKILL);
      pid_ = -1;
    }
  }

 private:
  temp_dir_t dir_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// The input's pictures: 10 s at 25 a second.
constexpr int input_frames = 250;

class browser_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (chromium_path().empty()) return;
    media_ = new temp_dir_t;
    // 10 s of noisy 720p pictures at up to 20 Mbit/s: a 20 MB input whose
    // answer is as large (the reference is the input itself, whose btrt
    // gives the encoder that rate); progressive for the reference and the
    // GET, and for the POST in two fragments of 5 s. The server reads a
    // fragment whole, and its pictures take some seconds to transcode:
    // meanwhile the browser can send nothing, the answer so far is held
    // (its body has not ended), and the connection may stay quiet for
    // longer than a short Timeout.
    ASSERT_TRUE(orvex_test::run_ffmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25:duration=10", "-vf", "noise=alls=40:allf=t", "-c:v",
         "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "125", "-b:v", "20M", "-maxrate", "20M",
         "-bufsize", "8M", media_->file("input.mp4")}));
    ASSERT_TRUE(orvex_test::run_ffmpeg({"-i", media_->file("input.mp4"), "-c", "copy", "-movflags",
                                        "+frag_keyframe+empty_moov+default_base_moof",
                                        media_->file("input_fragmented.mp4")}));
    // The same pictures at up to 80 Mbit/s: a body of some 100 MB whose
    // answer (the reference stays the 20 MB input) is as small as the other;
    // a fragment a second keeps each within the 32 MiB a chunk may hold.
    ASSERT_TRUE(orvex_test::run_ffmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25:duration=10", "-vf", "noise=alls=40:allf=t", "-c:v",
         "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-b:v", "80M", "-maxrate", "80M",
         "-bufsize", "32M", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
         media_->file("input_large_fragmented.mp4")}));
    std::filesystem::copy_file(std::string(ORVEX_TESTS_DIR) + "/integration/browser/mse_player.html",
                               media_->file("mse_player.html"));
    orvex_test::write_text_file(media_->file("report"), "");
  }
  static void TearDownTestSuite() {
    for (auto& [timeout, server] : servers_) {
      EXPECT_EQ(server->error_log().find("exit signal"), std::string::npos) << server->error_log();
      delete server;
    }
    servers_.clear();
    delete media_;
    media_ = nullptr;
  }

  void SetUp() override {
    if (chromium_path().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh --test installs it)";
  }

  static std::string reference_token() { return orvex_test::description_token(media_->file("input.mp4")); }
  static std::string post_path() {
    return "/t/pipeline_v1(streaming_decoder(1),(),encoder((" + reference_token() + "))).mp4";
  }
  static std::string get_path() {
    return "/t/pipeline_v1(decoder((" + reference_token() + ")),(),encoder((" + reference_token() + "))).mp4";
  }

  // A server per Timeout line ("" for Apache's default), made on first use.
  // Besides the harness's access log it logs each request's client port
  // (one per connection), status, protocol, method, start and end (ms),
  // path and query: the page's reports, and when each request ran.
  static transcode_server_t& server(std::string const& timeout) {
    transcode_server_t*& s = servers_[timeout];
    if (s == nullptr)
      s = new transcode_server_t(media_->path_,
                                 timeout +
                                     "LoadModule mime_module /usr/lib/apache2/modules/mod_mime.so\n"
                                     "TypesConfig /dev/null\nAddType text/html .html\n"
                                     "CustomLog browser.log \"%{remote}p %>s %H %m %{begin:msec}t %{end:msec}t %U %q\"\n");
    return *s;
  }
  static std::vector<std::string> browser_log(transcode_server_t const& s, std::size_t from = 0) {
    std::string const log = orvex_test::read_text_file(s.apache_.folder() + "/browser.log");
    std::vector<std::string> lines;
    std::istringstream in(log.substr(std::min(from, log.size())));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  struct expected_t {
    std::size_t bytes = 0;
    std::string sha256;
  };
  // curl's answer over HTTP/1.1 to the same request, made once per input
  // (`body`: the POSTed file; empty for the GET).
  static expected_t const& expected(std::string const& body) {
    static std::map<std::string, expected_t> answers;
    expected_t& e = answers[body];
    if (e.bytes == 0) {
      transcode_server_t& s = server("");
      http_answer_t const a = !body.empty()
                                  ? curl(s.url(post_path()), {"--http1.1", "--data-binary", "@" + media_->file(body)})
                                  : curl(s.url(get_path()), {"--http1.1"});
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.curl_status, 0);
      temp_dir_t dir;
      orvex_test::write_text_file(dir.file("answer.mp4"), a.body);
      auto const streams = orvex_test::ffprobe_sections(dir.file("answer.mp4"), "stream", "codec_name,nb_read_packets",
                                                        {"-count_packets"});
      EXPECT_EQ(streams.size(), 1u);
      if (!streams.empty()) {
        EXPECT_EQ(streams[0].at("codec_name"), "h264");
        EXPECT_EQ(streams[0].at("nb_read_packets"), std::to_string(input_frames));
      }
      e = {a.body.size(), sha256_hex(a.body)};
    }
    return e;
  }

  // Loads the page in a fresh Chromium and waits, within `deadline`, for
  // its last report; the fields of the last report it sent, and what went
  // wrong when none said it was done.
  static report_t run_page(transcode_server_t& s, std::string const& body, bool with_get, std::string& trouble) {
    std::size_t const from = orvex_test::read_text_file(s.apache_.folder() + "/browser.log").size();
    std::string query = "input=/" + body + "&rate=4&post=" + post_path();
    if (with_get) query += "&get=" + get_path();
    auto const start = steady::now();
    chromium_t browser(s.tls_url("/mse_player.html?" + query), spki_hash(orvex_test::test_certificate().first));
    if (!browser.started()) trouble = "chromium did not start\n";
    report_t last;
    while (browser.running() && steady::now() - start < deadline) {
      for (std::string const& line : browser_log(s, from)) {
        std::istringstream fields(line);
        std::string port, status, protocol, method, begin, end, path, query_text;
        fields >> port >> status >> protocol >> method >> begin >> end >> path >> query_text;
        if (path == "/report" && !query_text.empty()) last = query_fields(query_text.substr(1));
      }
      if (last.count("done") != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string line;
    for (auto const& [name, value] : last)
      if (name.find("sha256") == std::string::npos) line += " " + name + "=" + value;
    std::printf("[ page ] after %.1f s:%s\n", std::chrono::duration<double>(steady::now() - start).count(),
                line.c_str());
    if (last.count("done") == 0 && browser.started())
      trouble += std::string(browser.running() ? "the page did not finish within the deadline"
                                               : "chromium ended before the page finished") +
                 "; chromium's output:\n" + browser.output();
    browser.stop();
    return last;
  }

  // The wait for the page: its work (two transcodes of 10 s of 720p, the
  // playing) takes some 30 s on this machine when idle, 90 s on two busy
  // cores.
  static constexpr std::chrono::seconds deadline{400};

  // Runs the page on the server with `timeout`; one failure that names each
  // difference from what the page should have seen, with its whole report and
  // what the server logged meanwhile.
  static void run_row(std::string const& timeout, bool with_get, std::string const& body = "input_fragmented.mp4") {
    expected_t const post = expected(body);
    expected_t const get = with_get ? expected("") : expected_t{};
    transcode_server_t& s = server(timeout);
    std::size_t const log_from = orvex_test::read_text_file(s.apache_.folder() + "/browser.log").size();
    std::size_t const error_from = s.error_log().size();
    std::string differences;
    report_t const report = run_page(s, body, with_get, differences);
    auto field = [&](std::string const& name) {
      auto const it = report.find(name);
      return it == report.end() ? std::string("(none)") : it->second;
    };
    auto expect = [&](std::string const& name, std::string const& wanted) {
      if (field(name) != wanted) differences += "  " + name + " is " + field(name) + ", not " + wanted + "\n";
    };

    if (differences.empty()) {
      expect("page_error", "(none)");
      expect("input_bytes", std::to_string(std::filesystem::file_size(media_->file(body))));
      // Each answer whole: curl's over HTTP/1.1, byte for byte.
      for (auto const& [prefix, e] : {std::pair{"post_", post}, std::pair{"get_", get}}) {
        if (e.bytes == 0) continue;
        expect(prefix + std::string("error"), "(none)");
        expect(prefix + std::string("status"), "200");
        expect(prefix + std::string("bytes"), std::to_string(e.bytes));
        expect(prefix + std::string("sha256"), e.sha256);
      }
    }
    // The POST's answer played by Media Source Extensions where this
    // Chromium decodes H.264 there; else only the answers' arrival counts.
    if (differences.empty() && field("mse_supported") != "1") {
      std::printf("[ note ] this Chromium does not play %s with Media Source Extensions: "
                  "only the answers' arrival was checked\n", field("mse_type").c_str());
    } else if (differences.empty()) {
      expect("mse_error", "(none)");
      expect("mse_appended", std::to_string(post.bytes));
      expect("mse_total", std::to_string(input_frames));
      expect("mse_corrupted", "0");
      expect("mse_ended", "1");
      // One range, from the start to the end of the 10 s.
      expect("mse_buffered", "0.000-10.000");
    }

    // Every request over h2 and, with the GET, the two transcodes running
    // at the same time, by the server's own start and end of each.
    std::string page_port, server_saw;
    std::vector<std::pair<long long, long long>> transcodes;  // start and end
    std::size_t on_the_page_connection = 0;
    for (auto const& line : browser_log(s, log_from)) {
      std::istringstream fields(line);
      std::string port, status, protocol, method, path;
      long long begin = 0, end = 0;
      fields >> port >> status >> protocol >> method >> begin >> end >> path;
      // The harness's own start-up request (curl, GET /): on a loaded
      // machine its line may be written after the page began.
      if (path == "/" && method == "GET" && protocol == "HTTP/1.1") continue;
      if (path != "/report") server_saw += "  " + line + "\n";
      if (protocol != "HTTP/2.0") differences += "  not over h2: " + line + "\n";
      if (path == "/mse_player.html") page_port = port;
      if (path.rfind("/t/", 0) == 0) {
        transcodes.emplace_back(begin, end);
        on_the_page_connection += port == page_port ? 1 : 0;
      }
    }
    if (transcodes.size() != (with_get ? 2u : 1u))
      differences += "  " + std::to_string(transcodes.size()) + " transcode requests\n";
    else if (with_get && (transcodes[0].second <= transcodes[1].first || transcodes[1].second <= transcodes[0].first))
      differences += "  the GET and the POST did not run at the same time\n";
    std::printf("[ note ] %zu of %zu transcode requests on the page's own connection\n", on_the_page_connection,
                transcodes.size());

    if (!differences.empty())
      ADD_FAILURE() << "what the page saw differs from what it should have seen:\n" << differences
                    << "the page saw:\n" << describe(report) << "the server logged (client port, status, "
                    << "protocol, method, start and end in ms, path, query):\n" << server_saw << "its error log added:\n"
                    << s.error_log().substr(error_from);
  }

  static temp_dir_t* media_;
  static std::map<std::string, transcode_server_t*> servers_;
};

temp_dir_t* browser_test::media_ = nullptr;
std::map<std::string, transcode_server_t*> browser_test::servers_;

TEST_F(browser_test, a_post_over_h2_arrives_whole_and_plays_with_a_short_timeout) { run_row("Timeout 5\n", false); }

TEST_F(browser_test, a_post_over_h2_arrives_whole_and_plays_with_the_default_timeout) { run_row("", false); }

TEST_F(browser_test, a_post_beside_a_get_over_h2_both_arrive_whole_with_a_short_timeout) {
  run_row("Timeout 5\n", true);
}

TEST_F(browser_test, a_post_beside_a_get_over_h2_both_arrive_whole_with_the_default_timeout) {
  run_row("", true);
}

// A body of some 100 MB: the answer waits for all of it, then plays whole.
TEST_F(browser_test, a_post_of_100_mb_over_h2_arrives_whole_and_plays_with_a_short_timeout) {
  run_row("Timeout 5\n", false, "input_large_fragmented.mp4");
}

TEST_F(browser_test, a_post_of_100_mb_over_h2_arrives_whole_and_plays_with_the_default_timeout) {
  run_row("", false, "input_large_fragmented.mp4");
}

}  // namespace
