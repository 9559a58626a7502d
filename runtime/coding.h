// Fixed-width numbers in stored records and files, little-endian: a file written on one host
// reads the same on any other. Signed values travel as their two's-complement bits.
#pragma once
#include <stdint.h>

inline void coding_put16(unsigned char *p, uint16_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}
inline void coding_put32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}
inline void coding_put64(unsigned char *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (unsigned char)(v >> (8 * i));
}

inline uint16_t coding_get16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t coding_get32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint64_t coding_get64(const unsigned char *p) {
  return (uint64_t)coding_get32(p) | (uint64_t)coding_get32(p + 4) << 32;
}
