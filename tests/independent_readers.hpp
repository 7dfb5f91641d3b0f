// Programs that nobody here wrote, run on media we write: ffprobe, GStreamer
// and mp4box.js. Each answers with the program's exit status and its output.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvex_test {

struct command_result_t {
  int status = -1;   // exit status; -1 when the program could not run
  std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] with its arguments (no shell), capturing what it prints.
inline command_result_t run_command(std::vector<std::string> const& argv) {
  command_result_t result;
  int fds[2];
  if (argv.empty() || pipe(fds) != 0) return result;
  pid_t const pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) result.output.append(buffer, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

using ffprobe_fields_t = std::map<std::string, std::string>;

// ffprobe's sections of one kind ("stream", "packet", "frame") as key/value
// maps, e.g. ffprobe_sections(path, "stream", "codec_name,width,height").
// `extra` adds arguments such as "-count_frames".
inline std::vector<ffprobe_fields_t> ffprobe_sections(std::string const& path,
                                                      std::string const& section,
                                                      std::string const& entries,
                                                      std::vector<std::string> const& extra = {}) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-show_entries", section + "=" + entries});
  argv.insert(argv.end(), {"-of", "compact", path});
  std::istringstream lines(run_command(argv).output);
  std::vector<ffprobe_fields_t> result;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(section + "|", 0) != 0) continue;
    ffprobe_fields_t fields;
    std::istringstream parts(line.substr(section.size() + 1));
    for (std::string part; std::getline(parts, part, '|');) {
      size_t const equals = part.find('=');
      if (equals != std::string::npos) fields[part.substr(0, equals)] = part.substr(equals + 1);
    }
    result.push_back(std::move(fields));
  }
  return result;
}

// ffmpeg's MD5 of every packet of one stream, in decode order (framemd5 of
// the stream copied as it stands). `input_options` go before the input
// (e.g. "-decryption_key", key). A line that is no packet line (an error
// message) is kept whole, so that it shows in a comparison.
inline std::vector<std::string> ffmpeg_packet_md5s(std::string const& path, int stream,
                                                   std::vector<std::string> const& input_options = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
  argv.insert(argv.end(), input_options.begin(), input_options.end());
  argv.insert(argv.end(), {"-i", path, "-map", "0:" + std::to_string(stream), "-c", "copy", "-f", "framemd5", "-"});
  std::vector<std::string> hashes;
  std::istringstream lines(run_command(argv).output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // stream, dts, pts, duration, size, hash[, side data...]
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; fields.size() != 6 && std::getline(parts, field, ',');) fields.push_back(field);
    hashes.push_back(fields.size() == 6 ? fields[5].substr(fields[5].find_first_not_of(' ')) : line);
  }
  return hashes;
}

// ffmpeg decodes every frame of the file; its errors are the output.
inline command_result_t ffmpeg_decode(std::string const& path) {
  return run_command({"ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"});
}

// The RMS level in dB of the sound ffmpeg decodes from `input_args` (e.g.
// {"-i", path}), over all channels; 0 when ffmpeg reports none.
inline double ffmpeg_rms_level(std::vector<std::string> const& input_args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "info"};
  argv.insert(argv.end(), input_args.begin(), input_args.end());
  argv.insert(argv.end(), {"-af", "astats=measure_perchannel=none", "-f", "null", "-"});
  std::string const out = run_command(argv).output;
  std::size_t const at = out.rfind("RMS level dB: ");
  return at == std::string::npos ? 0 : std::stod(out.substr(at + 14));
}

// GStreamer demuxes the file and decodes its H.264 track with openh264; any
// warning counts as a failure (the output is returned for the message).
inline command_result_t gstreamer_decode_h264(std::string const& path) {
  command_result_t r = run_command({"gst-launch-1.0", "-q", "filesrc", "location=" + path, "!",
                                    "qtdemux", "!", "h264parse", "!", "openh264dec", "!",
                                    "fakesink"});
  if (r.status == 0 && (r.output.find("WARNING") != std::string::npos ||
                        r.output.find("ERROR") != std::string::npos)) {
    r.status = 1;
  }
  return r;
}

// mp4box.js parses the file and prints its tracks as JSON. Empty when the
// build could not install mp4box.js (the caller skips that check).
inline std::optional<command_result_t> mp4box_check(std::string const& path) {
#ifdef ORVEX_MP4BOX_DIR
  std::string const module_dir = ORVEX_MP4BOX_DIR "/node_modules/mp4box";
  if (access((module_dir + "/package.json").c_str(), R_OK) != 0) return std::nullopt;
  return run_command({"node", ORVEX_TESTS_DIR "/tools/mp4box_check.mjs", module_dir, path});
#else
  (void)path;
  return std::nullopt;
#endif
}

}  // namespace orvex_test
