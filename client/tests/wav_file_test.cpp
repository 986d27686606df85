#include "core/wav_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace ondara {
namespace {

using namespace std::string_literals;

// A file in the temporary directory, unique to this process, removed when the test ends.
struct TempFile {
  std::string path;

  explicit TempFile(const std::string& name)
      : path((std::filesystem::temp_directory_path() / ("ondara_" + std::to_string(getpid()) + "_" + name)).string()) {}
  ~TempFile() { std::filesystem::remove(path); }

  void write(const std::string& bytes) const { std::ofstream(path, std::ios::binary) << bytes; }
  std::string read() const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

std::string le(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
  return out;
}

// A chunk with its header and, after an odd-sized body, the pad byte.
std::string chunk(const char* id, const std::string& body) {
  return std::string(id, 4) + le(static_cast<std::uint32_t>(body.size()), 4) + body + (body.size() % 2 ? "\0"s : ""s);
}

std::string riff(const std::string& chunks) { return "RIFF" + le(static_cast<std::uint32_t>(4 + chunks.size()), 4) + "WAVE" + chunks; }

std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  const std::uint32_t block = channels * bits / 8u;
  return le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * block, 4) + le(block, 2) + le(bits, 2);
}

// The extensible form of fmt_body, with `sub` as the sub-format GUID's format code.
std::string extensible_body(std::uint16_t sub, std::uint16_t channels, std::uint16_t bits) {
  const char tail[] = "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71";
  return fmt_body(0xFFFE, channels, 48000, bits) + le(22, 2) + le(bits, 2) + le(3, 4) + le(sub, 2) +
         std::string(tail, 14);
}

std::uint32_t u32_in(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST(WavWriter, FileIsCompleteAfterEveryAppend) {
  const TempFile file("growing.wav");
  auto writer = WavWriter::create(file.path);
  ASSERT_TRUE(writer) << writer.error().text();
  const std::vector<std::vector<float>> blocks = {{}, {0.25f, -0.5f}, {1.0f, -1.0f, 3.0f, 1e-7f, -0.0f, 0.75f}};
  std::vector<float> appended;
  for (const auto& block : blocks) {
    ASSERT_FALSE(writer->append(block));
    appended.insert(appended.end(), block.begin(), block.end());
    // Read while the writer is still open, as after a killed process.
    const auto wav = read_wav(file.path);
    ASSERT_TRUE(wav) << wav.error().text();
    EXPECT_EQ(wav->samples, appended);
    EXPECT_EQ(wav->file_channels, 2);
    EXPECT_EQ(writer->frames(), appended.size() / 2);
    const std::string bytes = file.read();
    EXPECT_EQ(u32_in(bytes, 4), bytes.size() - 8) << "RIFF size";
  }
  { auto closing = std::move(*writer); }
  const auto wav = read_wav(file.path);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->samples, appended);
}

TEST(ReadWav, ConvertsEveryAcceptedFormatToStereo) {
  const std::vector<std::int16_t> values = {-32768, -1, 0, 1, 16384, 32767};
  const struct {
    const char* name;
    bool is_float;
    std::uint16_t channels;
    bool extensible;
  } cases[] = {
      {"16-bit mono", false, 1, false},   {"16-bit stereo", false, 2, false},
      {"float mono", true, 1, false},     {"float stereo", true, 2, false},
      {"extensible 16-bit", false, 2, true}, {"extensible float", true, 1, true},
  };
  const TempFile file("formats.wav");
  for (const auto& c : cases) {
    const std::uint16_t bits = c.is_float ? 32 : 16;
    std::string data;
    for (const auto value : values) {
      data += c.is_float ? le(std::bit_cast<std::uint32_t>(value / 32768.0f), 4) : le(static_cast<std::uint16_t>(value), 2);
    }
    const std::string fmt = c.extensible ? extensible_body(c.is_float ? 3 : 1, c.channels, bits)
                                         : fmt_body(c.is_float ? 3 : 1, c.channels, 48000, bits);
    // A LIST chunk and an odd-sized chunk (with its pad byte) stand between fmt and data.
    file.write(riff(chunk("fmt ", fmt) + chunk("LIST", "INFOISFT\x04\0\0\0ab\0\0"s) + chunk("odd ", "xyz") +
                    chunk("data", data)));

    const auto wav = read_wav(file.path);
    ASSERT_TRUE(wav) << c.name << ": " << wav.error().text();
    std::vector<float> expected;
    for (const auto value : values) {
      expected.push_back(value / 32768.0f);
      if (c.channels == 1) expected.push_back(value / 32768.0f);
    }
    EXPECT_EQ(wav->samples, expected) << c.name;
    EXPECT_EQ(wav->file_channels, c.channels) << c.name;
  }
}

TEST(ReadWav, RefusesFilesItCannotPlayAndNamesTheProblem) {
  const std::string fmt = chunk("fmt ", fmt_body(1, 2, 48000, 16));
  const std::string data = chunk("data", std::string(8, '\0'));
  const struct {
    std::string bytes;
    const char* problem;
  } cases[] = {
      {"", "not a WAV file"},
      {"RIFF\x04\0\0\0WAVX"s, "not a WAV file"},
      {riff(chunk("fmt ", fmt_body(1, 2, 44100, 16)) + data), "sample rate 44100 Hz, need 48000 Hz"},
      {riff(chunk("fmt ", fmt_body(1, 2, 48000, 24)) + data), "24-bit samples not supported"},
      {riff(chunk("fmt ", fmt_body(3, 2, 48000, 64)) + data), "64-bit float samples not supported"},
      {riff(chunk("fmt ", fmt_body(1, 0, 48000, 16)) + data), "0 channels, need 1 or 2"},
      {riff(chunk("fmt ", fmt_body(1, 3, 48000, 16)) + data), "3 channels, need 1 or 2"},
      {riff(chunk("fmt ", fmt_body(2, 2, 48000, 4)) + data),
       "sample format 2 not supported (need 16-bit PCM or 32-bit float)"},
      {riff(chunk("fmt ", extensible_body(2, 2, 16)) + data),
       "sample format 2 not supported (need 16-bit PCM or 32-bit float)"},
      {riff(chunk("fmt ", fmt_body(0xFFFE, 2, 48000, 16)) + data), "'fmt ' chunk too short"},
      {riff(chunk("fmt ", "short") + data), "'fmt ' chunk too short"},
      {riff(fmt + "data" + le(100, 4) + "abcd"), "'data' chunk runs past the end of the file"},
      {riff(fmt + "LIST" + le(0xFFFFFFFF, 4) + data), "'LIST' chunk runs past the end of the file"},
      {riff(fmt + "\x01\x02\x03\x04" + le(0xFFFFFFF0, 4)),
       "'????"  // split so that ??' is not read as a trigraph
       "' chunk runs past the end of the file"},
      {riff(fmt + "data"), "no 'data' chunk"},
      {riff(data), "no 'fmt ' chunk"},
  };
  const TempFile file("bad.wav");
  for (const auto& c : cases) {
    file.write(c.bytes);
    const auto wav = read_wav(file.path);
    ASSERT_FALSE(wav) << c.problem;
    EXPECT_EQ(wav.error().text(), file.path + ": " + c.problem);
  }
}

TEST(WavFile, FilesThatCannotBeOpenedNameThePath) {
  const std::string missing = (std::filesystem::temp_directory_path() / "ondara-no-such-dir" / "x.wav").string();
  const auto wav = read_wav(missing);
  ASSERT_FALSE(wav);
  EXPECT_EQ(wav.error().text(), missing + ": cannot open: " + std::strerror(ENOENT));
  const auto writer = WavWriter::create(missing);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().text(), missing + ": cannot create: " + std::strerror(ENOENT));
}

}  // namespace
}  // namespace ondara
