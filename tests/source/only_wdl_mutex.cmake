# Fails when a source under src/ names a standard mutex (std::mutex, std::shared_mutex,
# std::recursive_mutex, the timed ones): every lock is a wdl::Mutex or wdl::SharedMutex of
# base/mutex.h, whose guards clang's thread-safety analysis checks. Run as
#   cmake -DSRC=<src dir> -P only_wdl_mutex.cmake
# Files still waiting for their conversion are listed in `pending`; the list only shrinks.
cmake_minimum_required(VERSION 3.25)
set(pending
    exec/cookbooks.h exec/downloads.cc exec/downloads.h exec/running_scripts.cc
    exec/running_scripts.h exec/thread_queues.cc exec/thread_queues.h
    lifecycle/keep_alive.cc lifecycle/keep_alive.h lifecycle/lifecycle.cc lifecycle/lifecycle.h
    lifecycle/self.cc lifecycle/self.h
    localapi/run_routes.cc localapi/run_routes.h localapi/upgrade_routes.cc
    net/http_client.cc net/http_server.cc net/ws_beast_connection.h
    os/posix/process.cc os/windows/shutdown.cc os/windows/signals.cc
    tag/collection.cc tag/self_collection.cc tag/self_collection.h)
file(GLOB_RECURSE sources RELATIVE ${SRC} ${SRC}/*.h ${SRC}/*.cc ${SRC}/*.cpp)
set(found "")
foreach(file ${sources})
  if(file STREQUAL "base/mutex.h" OR file IN_LIST pending)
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
foreach(file ${pending})
  if(EXISTS ${SRC}/${file})
    file(STRINGS ${SRC}/${file} lines REGEX "std::(recursive_|shared_)?(timed_)?mutex([^_a-z]|$)")
  else()
    set(lines "")
  endif()
  if(NOT lines)
    message(FATAL_ERROR "src/${file} has no standard mutex left: take it off the pending list")
  endif()
endforeach()
