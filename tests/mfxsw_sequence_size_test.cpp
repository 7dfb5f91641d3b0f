// A sequence parameter set for pictures beyond the largest one, behind a
// stream that starts small, through the engine's entry point: the decoder
// refuses it before the runtime's codec allocates the pictures (16000 x
// 16000 took 0.7 GB and seconds per picture), as damage where the picture
// breaks its own level, else as valid AVC it does not decode.
#include "transcode/transcode_process.hpp"

#include "avc_clip_source.hpp"
#include "avc_util.hpp"
#include "bit_string.hpp"
#include "independent_readers.hpp"
#include "mp4_process_context.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

std::string escaped(std::string const& path) {
  std::string out;
  for (char c : path) out += c == '/' ? std::string("~s") : std::string(1, c);
  return out;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
long status_kib(std::string const& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Sets the process's peak resident memory to what is resident now, so that
// the peak afterwards tells what a case itself added: the lifetime peak
// cannot grow once an earlier case went higher. False where the kernel
// does not let the process reset it.
bool reset_peak() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5" << std::flush;
  return clear_refs.good() && status_kib("VmHWM") >= 0;
}

int discard(void*, buckets_t*) { return 0; }

TEST(mfxsw_sequence_size, a_huge_picture_in_band_is_refused_by_its_size_fields) {
  orvex_test::temp_dir_t dir;
  std::string const small = dir.file("small.h264");
  ASSERT_EQ(orvex_test::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=64x64:rate=25", "-frames:v", "1", "-c:v",
                                     "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p",
                                     "-f", "h264", small})
                .status,
            0);
  std::vector<uint8_t> sps, pps, idr;
  for (auto const& nal : orvex_test::annexb_units(orvex_test::temp_dir_t::read_file(small))) {
    std::vector<uint8_t>* slot = (nal[0] & 0x1f) == 7 ? &sps : (nal[0] & 0x1f) == 8 ? &pps
                               : (nal[0] & 0x1f) == 5 ? &idr : nullptr;
    if (slot != nullptr && slot->empty()) *slot = nal;
  }
  ASSERT_FALSE(sps.empty() || pps.empty() || idr.empty());

  // Baseline, level 6.2, 1000 x 1000 macroblocks, then a VUI that H.264
  // does not allow in two ways, and one it allows; then pictures beyond the
  // runtime's sides under a level_idc the standard does not define, and
  // under one whose level allows them: valid AVC the runtime does not decode.
  auto const head = [](char const* level, char const* size) {
    return std::string("01000010 11000000 ") + level + " 1 1 011 010 0 " + size + " 110";
  };
  char const* const huge_size = "000000000 1111101000 000000000 1111101000";
  char const* const wide_size = "000000000 1000000001 1";  // 513 x 1 macroblocks
  std::string const beyond_runtime = "larger than the largest picture decoded (139264 macroblocks, sides up to 8192)";
  struct {
    char const* what;
    std::string bits;
    int status;
    std::string refusal;
  } const cases[] = {
      {"VUI cut short", head("00111110", huge_size) + "1 1", 415,
       "video_decoder_avc_mfx: a sequence parameter set of 11 bytes does not parse: Error parsing bitstream"},
      {"picture buffer of 17", head("00111110", huge_size) + "1 00000000 11 1 1 000010001 000010001 1 000010010 1", 415,
       "video_decoder_avc_mfx: a sequence parameter set of 16 bytes does not parse: sequence parameter set 0: "
       "max_dec_frame_buffering 17 is past its range (at most 16)"},
      {"picture buffer of 16", head("00111110", huge_size) + "1 00000000 11 1 1 000010001 000010001 1 000010001 1", 415,
       "video_decoder_avc_mfx: a sequence parameter set of level_idc 62 gives pictures of 16000x16000, larger than "
       "its level allows (139264 macroblocks, sides up to 16880)"},
      {"huge at level_idc 255", head("11111111", huge_size) + "0 1", 501,
       "video_decoder_avc_mfx: a sequence parameter set of level_idc 255 gives pictures of 16000x16000, " +
           beyond_runtime + "; its level_idc is no level of the standard"},
      {"wide at level 5.1", head("00110011", wide_size) + "0 1", 501,
       "video_decoder_avc_mfx: a sequence parameter set of level_idc 51 gives pictures of 8208x16, " + beyond_runtime},
      {"wide at level 5", head("00110010", wide_size) + "0 1", 415,
       "video_decoder_avc_mfx: a sequence parameter set of level_idc 50 gives pictures of 8208x16, larger than its "
       "level allows (22080 macroblocks, sides up to 6720)"},
  };
  std::string const ref = std::string(ORVEX_FIXTURES_DIR) + "/ref_avc_160x96.mp4";
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> rbsp{0x67};
    std::vector<uint8_t> const fields = bits_to_bytes(c.bits);
    rbsp.insert(rbsp.end(), fields.begin(), fields.end());
    std::vector<uint8_t> const huge = orvex::avc::insert_emulation_prevention(rbsp.data(), rbsp.data() + rbsp.size());
    // Two access units: the clip's own, then the same picture under the huge SPS.
    std::vector<uint8_t> stream;
    using units_t = std::vector<std::vector<uint8_t> const*>;
    for (auto const* first : units_t{&sps, &huge}) {
      for (auto const* nal : units_t{first, &pps, &idr}) {
        stream.insert(stream.end(), {0, 0, 0, 1});
        stream.insert(stream.end(), nal->begin(), nal->end());
      }
    }
    std::string const h264 = dir.file("in.h264");
    std::string const mp4 = dir.file("in.mp4");
    std::ofstream(h264, std::ios::binary)
        .write(reinterpret_cast<char const*>(stream.data()), std::streamsize(stream.size()));
    // (No probing: ffmpeg would decode the huge picture to learn the stream.)
    ASSERT_EQ(orvex_test::run_command({"ffmpeg", "-v", "error", "-y", "-analyzeduration", "0",
                                       "-probesize", "32", "-r", "25", "-i", h264, "-c", "copy", mp4})
                  .status,
              0);

    mp4_global_context_t global;
    orvex_test::request_context_t request;
    request.context_.global_context = &global;
    std::string const description = "pipeline_v1(decoder((" + escaped(mp4) +
                                    ")),(resize(160,96)),encoder((" + escaped(ref) + ")))";
    request.context_.pipeline_config_ = description.c_str();
    bool const measured = reset_peak();
    long const before = status_kib("VmRSS");
    EXPECT_EQ(transcode_process(&request.context_, discard, nullptr), c.status);
    EXPECT_EQ(std::string(request.context_.result_text_), c.refusal);
    // One 16000 x 16000 picture in the codec is 384 MB.
    if (measured) {
      EXPECT_LT(status_kib("VmHWM") - before, 256 * 1024);
    }
  }
}

}  // namespace
