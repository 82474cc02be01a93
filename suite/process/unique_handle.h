#pragma once

// UniqueHandle::reset, which closes the handle, is defined per platform in
// unique_handle_posix.cpp and unique_handle_windows.cpp.

#include <utility>

namespace native_kiv::process {

// What the operating system hands out for an open pipe end, file or process:
// a file descriptor on POSIX, a HANDLE on Windows (spelt void* here so that
// this header does not pull in <windows.h> and its macros everywhere).
#ifdef _WIN32
using NativeHandle = void*;
inline constexpr NativeHandle kInvalidHandle = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle kInvalidHandle = -1;
#endif

// Owns one native handle and closes it when dropped. kInvalidHandle means
// "holds none"; on Windows so does INVALID_HANDLE_VALUE, which some calls
// return for failure where others return a null handle.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(NativeHandle handle) noexcept : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, kInvalidHandle)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, kInvalidHandle));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  NativeHandle get() const noexcept { return handle_; }
  bool valid() const noexcept;
  explicit operator bool() const noexcept { return valid(); }
  // Closes the held handle (close errors are not actionable here) and takes `handle`.
  void reset(NativeHandle handle = kInvalidHandle) noexcept;

 private:
  NativeHandle handle_ = kInvalidHandle;
};

#ifdef _WIN32
inline bool UniqueHandle::valid() const noexcept {
  return handle_ != kInvalidHandle && handle_ != reinterpret_cast<NativeHandle>(static_cast<long long>(-1));
}
#else
inline bool UniqueHandle::valid() const noexcept { return handle_ >= 0; }
#endif

}  // namespace native_kiv::process
