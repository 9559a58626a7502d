// Decode throughput of base64 and yEnc article bodies, one core.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/decode.h"

namespace {

// The fixed seed gives the same bytes in every run, so results can be compared between runs.
std::string random_bytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, 0);
  for (auto &c : s) c = (char)(gen() & 0xFF);
  return s;
}

// Base64 as one text without line breaks (what decode_base64 reads).
const std::string &base64_text(size_t n) {
  // Built on the first call and kept, so n counts only then; a later call with another size would
  // get the old text. The callers here all pass k_body.
  static std::string text;
  if (text.empty()) {
    std::string data = random_bytes(n);
    // The 8 spare characters cover the padding: 4,194,304 bytes encode to 5,592,408 characters, 3
    // more than n * 4 / 3 gives.
    std::vector<char> out(n * 4 / 3 + 8);
    int len = decode_base64_encode(data.c_str(), out.data(), (int)n + 1);
    text.assign(out.data(), (size_t)len);
  }
  return text;
}

// A yEnc part as posters send it: header line, 128-character lines, escapes, trailer.
const std::string &yenc_text(size_t n) {
  static std::string text;
  if (text.empty()) {
    std::string data = random_bytes(n);
    text = "=ybegin part=1 line=128 size=" + std::to_string(n) + " name=bench.bin\r\n";
    text += "=ypart begin=1 end=" + std::to_string(n) + "\r\n";
    int col = 0;
    for (unsigned char c : data) {
      // Each byte is shifted by 42 modulo 256. Results that would break the line format are sent
      // as '=' and the value plus 64: byte 19 becomes 61, which is '=', and goes out as "=}".
      unsigned char e = (unsigned char)(c + 42);
      if (e == 0 || e == '\n' || e == '\r' || e == '=') {
        text += '=';
        e = (unsigned char)(e + 64);
        // An escape takes two columns and is never split, so a line can reach 129 characters when
        // the '=' falls on the 128th.
        col++;
      }
      text += (char)e;
      if (++col >= 128) {
        text += "\r\n";
        col = 0;
      }
    }
    text += "\r\n=yend size=" + std::to_string(n) + " part=1\r\n";
  }
  return text;
}

constexpr size_t k_body = 4 << 20;

void BM_Base64Decode(benchmark::State &state) {
  const std::string &text = base64_text(k_body);
  std::vector<char> out(k_body + 8);
  for (auto _ : state) {
    int n = decode_base64(text.c_str(), out.data(), 0);
    // These two calls keep the compiler from dropping a decode whose output is never read.
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  // Throughput counts the decoded bytes.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)k_body);
}

void BM_Base64DecodeLines(benchmark::State &state) {
  std::string text;
  const std::string &flat = base64_text(k_body);
  // Breaks the text into 76-character lines, 57 decoded bytes each, before the timed loop, so that
  // only the decoding is measured.
  for (size_t i = 0; i < flat.size(); i += 76) text += flat.substr(i, 76) + "\r\n";
  std::vector<char> out(k_body + 8);
  for (auto _ : state) {
    int n = decode_base64_n(text.c_str(), (int)text.size(), out.data(), 0);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)k_body);
}

void BM_YencDecode(benchmark::State &state) {
  const std::string &text = yenc_text(k_body);
  std::vector<char> out(k_body + 64);
  for (auto _ : state) {
    int n = decode_yenc(text.data(), (int)text.size(), out.data(), (int)out.size());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  // Counts the decoded bytes, not the longer yEnc text, so the rate compares directly with the
  // base64 ones.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)k_body);
}

void BM_Base64Encode(benchmark::State &state) {
  std::string data = random_bytes(k_body);
  std::vector<char> out(k_body * 4 / 3 + 8);
  for (auto _ : state) {
    int n = decode_base64_encode(data.c_str(), out.data(), (int)data.size() + 1);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  // Here the bytes counted are the input, which keeps the encode rate on the same scale as the
  // decode rates.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)k_body);
}

}  // namespace

BENCHMARK(BM_Base64Decode);
BENCHMARK(BM_Base64DecodeLines);
BENCHMARK(BM_YencDecode);
BENCHMARK(BM_Base64Encode);

BENCHMARK_MAIN();
