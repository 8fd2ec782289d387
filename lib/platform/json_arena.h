// The arena of a tree that parse() reads: the tree's strings, names and containers live in a
// few big chunks that its root owns and frees in one step, along with the text that
// parse_taking() read, which its strings may view. Shared by the tree, which frees it, and the
// reader, which fills it; not for callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace quorvel::json {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* allocate(std::size_t n, std::size_t align) {
    if (n > kChunk / 4) {
      // A big block gets a chunk of its own, so that no chunk is left mostly empty.
      chunks_.emplace_back(new char[n + align]);
      return aligned(chunks_.back().get(), align);
    }
    char* block = next_ == nullptr ? nullptr : aligned(next_, align);
    if (block == nullptr || block + n > end_) {
      chunks_.emplace_back(new char[kChunk]);
      next_ = chunks_.back().get();
      end_ = next_ + kChunk;
      block = aligned(next_, align);
    }
    next_ = block + n;
    return block;
  }

  BigInteger* big(std::string digits) {
    bigs_.push_back(std::make_unique<BigInteger>(BigInteger{std::move(digits)}));
    return bigs_.back().get();
  }

  // Takes a block from std::malloc into the arena: freed with it.
  void adopt(void* block) { adopted_.emplace_back(block); }

  // Takes the text that the tree was read from: its characters stay where they are.
  void keep(std::unique_ptr<std::string> text) { texts_.push_back(std::move(text)); }

 private:
  static constexpr std::size_t kChunk = 1 << 18;

  static char* aligned(char* p, std::size_t align) {
    auto at = reinterpret_cast<std::uintptr_t>(p);
    return p + (align - at % align) % align;
  }

  std::vector<std::unique_ptr<char[]>> chunks_;
  char* next_ = nullptr;  // the free part of the last small-block chunk
  char* end_ = nullptr;
  std::vector<std::unique_ptr<BigInteger>> bigs_;
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  std::vector<std::unique_ptr<void, Free>> adopted_;
  std::vector<std::unique_ptr<std::string>> texts_;
};

// The arena that a read tree's root container owns sits just before the container's elements.
inline Arena*& arena_slot(const void* data) {
  return const_cast<Arena**>(static_cast<Arena* const*>(data))[-1];
}

}  // namespace quorvel::json
