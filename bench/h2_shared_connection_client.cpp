// The serving tests' raw HTTP/2 client as a command, for
// h2_shared_connection_bench.sh: `n` POSTs of one body at once on one h2c
// connection, the answers' windows opened as their bytes come. Prints
// "whole cut refused seconds", then a line per stream not answered whole.
//   h2_shared_connection_client PORT PATH BODY_FILE N
#include "send_first_client.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT PATH BODY_FILE N\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[3], std::ios::binary);
  std::string const body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<orvex_test::raw_request_t> requests(std::size_t(std::atoi(argv[4])), {argv[2], body});
  for (auto& r : requests) r.idle_seconds = 120;
  requests.front().read_while_sending = true;
  auto const start = std::chrono::steady_clock::now();
  std::vector<orvex_test::send_first_answer_t> const answers =
      orvex_test::send_first_http2_streams(uint16_t(std::atoi(argv[1])), false, requests);
  double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int whole = 0, cut = 0, refused = 0;
  std::string lines;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto const& a = answers[i];
    if (a.status == 200 && a.complete) {
      ++whole;
      continue;
    }
    ++(a.refused ? refused : cut);
    lines += "stream " + std::to_string(2 * i + 1) + ": status " + std::to_string(a.status) + ", " +
             std::to_string(a.body.size()) + " bytes" + (a.reset ? ", reset" : "") + (a.refused ? ", refused" : "") +
             "\n";
  }
  std::printf("%d %d %d %.1f\n%s", whole, cut, refused, seconds, lines.c_str());
  return 0;
}
