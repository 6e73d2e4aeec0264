# Fails when a source under src/ names a standard mutex (std::mutex, std::shared_mutex,
# std::recursive_mutex, the timed ones): every lock is a wdl::Mutex or wdl::SharedMutex of
# base/mutex.h, whose guards clang's thread-safety analysis checks. Run as
#   cmake -DSRC=<src dir> -P only_wdl_mutex.cmake
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE sources RELATIVE ${SRC} ${SRC}/*.h ${SRC}/*.cc ${SRC}/*.cpp)
set(found "")
foreach(file ${sources})
  if(file STREQUAL "base/mutex.h")
    continue()
  endif()
  file(STRINGS ${SRC}/${file} lines REGEX "std::(recursive_|shared_)?(timed_)?mutex([^_a-z]|$)")
  foreach(line ${lines})
    string(STRIP "${line}" line)
    string(APPEND found "\n  src/${file}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "standard mutexes outside base/mutex.h (use wdl::Mutex):${found}")
endif()
