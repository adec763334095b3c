/* A minimal check harness for the C test programs: each CHECK that fails prints where and why and
 * marks the program failed; main returns check_result(). */
#ifndef QORV_TESTS_C_CHECK_H
#define QORV_TESTS_C_CHECK_H

#include <stdio.h>
#include <string.h>

#include "qorv/qorv.h"

/* A failure counter for the whole program. Being static in a header, it is separate in each test
   program that includes it. */
static int check_failures = 0;

/* The do-while wrapper lets the macro stand as one statement after an unbraced if. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: CHECK(%s) failed\n", __FILE__, __LINE__, #cond); \
      ++check_failures;                                                        \
    }                                                                          \
  } while (0)

/* Checks a status against {code, family, value, detail}. */
#define CHECK_STATUS(status, c, f, v, d)                                                       \
  do {                                                                                         \
    QorvFfiStatus check_s_ = (status);                                                         \
    if (check_s_.code != (uint32_t)(c) || check_s_.family != (uint32_t)(f) ||                  \
        check_s_.value != (uint32_t)(v) || check_s_.detail != (uint32_t)(d)) {                 \
      fprintf(stderr, "%s:%d: status {%u, %u, %u, %u}, expected {%u, %u, %u, %u}\n", __FILE__, \
              __LINE__, check_s_.code, check_s_.family, check_s_.value, check_s_.detail,       \
              (unsigned)(c), (unsigned)(f), (unsigned)(v), (unsigned)(d));                     \
      ++check_failures;                                                                        \
    }                                                                                          \
  } while (0)

/* Success means all four status fields are zero, value and detail included. */
#define CHECK_OK(status) CHECK_STATUS(status, 0, 0, 0, 0)

/* Fills a record with 0xAA; untouched() tells whether it still holds only 0xAA. */
#define FILL(record) memset(&(record), 0xAA, sizeof(record))

/* Returns 1 if every one of the size bytes is still 0xAA. For size 0 it returns 1. */
static inline int untouched(const void* record, size_t size) {
  const unsigned char* bytes = (const unsigned char*)record;
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0xAA) return 0;
  }
  return 1;
}
/* Takes the record itself, not a pointer to it, because sizeof must measure the record. */
#define UNTOUCHED(record) untouched(&(record), sizeof(record))

/* The check word is always 0 here; buffers.c shows that the check word does not affect lookup. */
static inline QorvHandle handle_of(uint32_t kind, uint64_t id, uint32_t generation) {
  QorvHandle h;
  h.kind = kind;
  h.id = id;
  h.generation = generation;
  h.check = 0;
  return h;
}

/* Little-endian stores into a byte array. */
static inline void put_u16(uint8_t* p, uint16_t v) {
  /* The low byte is stored first. */
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
static inline void put_u32(uint8_t* p, uint32_t v) {
  /* For example, 0x01020304 is stored as 04 03 02 01. */
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
static inline void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

/* Little-endian loads from a byte array. */
static inline uint16_t get_u16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
/* Each byte is widened to uint32_t before shifting, so the shift by 24 cannot overflow int. */
static inline uint32_t get_u32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline uint64_t get_u64(const uint8_t* p) {
  /* The low 32-bit half is read from p, and the high half from p + 4. */
  return (uint64_t)get_u32(p) | ((uint64_t)get_u32(p + 4) << 32);
}

/* Prints a one-line failure count under the program's name. The caller returns the result from
   main as its exit status. */
static inline int check_result(const char* name) {
  if (check_failures != 0) {
    fprintf(stderr, "%s: %d check(s) failed\n", name, check_failures);
    return 1;
  }
  return 0;
}

#endif
