// Where coroutine frames of the layer come from. Frames come in a handful of sizes (one per
// coroutine function), and a line reader with an awaited callback makes one per line: keeping
// freed frames in per-size lists turns that malloc into a pointer pop. Inline, because the
// call itself would cost as much as the pop.
#pragma once

#include <cstddef>
#include <new>

namespace quorvel::async::detail {

// Under AddressSanitizer frames go straight to the heap so that use-after-free stays visible.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kRecycleFrames = false;
#else
inline constexpr bool kRecycleFrames = true;
#endif
inline constexpr std::size_t kFrameGrain = 64;
inline constexpr std::size_t kFrameClasses = 32;  // frames up to 2 KiB are recycled
inline constexpr std::size_t kFramesKeptPerClass = 64;

struct FreeFrame {
  FreeFrame* next;
};
// Trivially destructible, so that reaching it costs no guard: the few frames kept when a
// thread ends are not worth giving back.
struct FramePool {
  FreeFrame* heads[kFrameClasses];
  std::size_t counts[kFrameClasses];
};
inline constinit thread_local FramePool frame_pool{};

inline std::size_t frame_class(std::size_t size) { return (size + kFrameGrain - 1) / kFrameGrain; }

inline void* allocate_frame(std::size_t size) {
  std::size_t c = frame_class(size);
  if (kRecycleFrames && c < kFrameClasses) {
    if (FreeFrame* frame = frame_pool.heads[c]) {
      frame_pool.heads[c] = frame->next;
      --frame_pool.counts[c];
      return frame;
    }
    const std::size_t bytes = kFrameGrain * c;
    return ::operator new(bytes);
  }
  return ::operator new(size);
}

inline void free_frame(void* frame, std::size_t size) noexcept {
  std::size_t c = frame_class(size);
  if (kRecycleFrames && c < kFrameClasses && frame_pool.counts[c] < kFramesKeptPerClass) {
    frame_pool.heads[c] = ::new (frame) FreeFrame{frame_pool.heads[c]};
    ++frame_pool.counts[c];
    return;
  }
  ::operator delete(frame);
}

}  // namespace quorvel::async::detail
