// The few C library calls of POSIX that unit tests use for their own set-up (the environment, a
// fresh temporary directory, a read at an offset, a broken-down UTC time), for the Windows build of
// the tests. The Windows build's compiler includes this header before every unit test source.
#pragma once

#ifdef _WIN32

#include <direct.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <random>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

// _putenv_s with an empty value removes the variable.
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// Replaces the final "XXXXXX" of `pattern` and creates that directory.
inline char* mkdtemp(char* pattern) {
  size_t n = strlen(pattern);
  if (n < 6 || strcmp(pattern + n - 6, "XXXXXX") != 0) return nullptr;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; attempt++) {
    for (size_t i = n - 6; i < n; i++) pattern[i] = kLetters[random() % (sizeof kLetters - 1)];
    if (_mkdir(pattern) == 0) return pattern;
  }
  return nullptr;
}

// Reads at `offset` and leaves the file position where it was.
inline long long pread(int fd, void* buf, size_t n, long long offset) {
  long long saved = _lseeki64(fd, 0, SEEK_CUR);
  if (saved < 0 || _lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  int got = _read(fd, buf, static_cast<unsigned>(n));
  _lseeki64(fd, saved, SEEK_SET);
  return got;
}

inline struct tm* gmtime_r(const time_t* t, struct tm* out) {
  return gmtime_s(out, t) == 0 ? out : nullptr;
}

#endif  // _WIN32
