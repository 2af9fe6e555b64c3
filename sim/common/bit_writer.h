// Bits most significant first, with the Exp-Golomb codes of H.264 and HEVC
// parameter sets and slice headers: what the stand-ins' own writers share.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class BitWriter {
public:
  void bits(uint32_t value, int n) { // n <= 32
    pending_ = pending_ << n | (value & ((uint64_t{1} << n) - 1));
    count_ += n;
    while (count_ >= 8) {
      count_ -= 8;
      bytes_.push_back(static_cast<uint8_t>(pending_ >> count_));
    }
  }
  void bit(bool b) { bits(b ? 1 : 0, 1); }
  void ue(uint32_t value) { // Exp-Golomb, unsigned
    uint32_t code = value + 1;
    int length = 0;
    for (uint32_t v = code; v > 1; v >>= 1)
      ++length;
    bits(0, length);
    bits(code, length + 1);
  }
  void se(int32_t value) {
    ue(value <= 0 ? static_cast<uint32_t>(-2 * value) : static_cast<uint32_t>(2 * value - 1));
  }
  bool aligned() const { return count_ == 0; }
  void alignWithZeros() {
    while (!aligned())
      bit(false);
  }
  void trailing() { // rbsp_trailing_bits: a one, then zeros to the byte boundary
    bit(true);
    alignWithZeros();
  }
  void byte(uint8_t value) { bytes_.push_back(value); } // only when aligned
  std::vector<uint8_t>& bytes() { return bytes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
  std::vector<uint8_t> bytes_;
  uint64_t pending_ = 0; // the low `count_` bits are not yet in `bytes_`
  int count_ = 0;
};

// A NAL unit's payload after its header, with the emulation prevention
// bytes H.264 and HEVC put where two zeros meet a byte of 3 or less.
inline void appendEscaped(std::vector<uint8_t>& out, const std::vector<uint8_t>& rbsp) {
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

} // namespace sim
